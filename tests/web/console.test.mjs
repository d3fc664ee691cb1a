// kv52d's console in Debian's chromium (headless, driven by playwright-core) against the real
// kv52d polling a kv52-sim bus: what the pages show is what the modules sent, live.
//   KV52D=... KV52_SIM=... KV52_WEB_ROOT=web node --test [--test-name-pattern=^NAME:] console.test.mjs
import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';
import { Plant, WEB_ROOT, freePort, rawGet, shown, until } from './rig.mjs';

async function withPlant(options, body) {
  const plant = await Plant.start(options);
  try {
    await body(plant);
  } finally {
    const code = await plant.stop();
    assert.equal(code, 0, 'kv52d stops cleanly on SIGTERM');
  }
}

const cellText = (page, sel) => page.locator(sel).first().textContent({ timeout: 1000 });

test('values: the plant and module pages show the modules\' values as the bus sent them; a sensor error and a hostile name show as such', async () => {
  await withPlant({}, async (plant) => {
    const page = await plant.browser();
    await page.goto(plant.url);
    for (const [i, name] of plant.modules.entries()) {
      const row = `tr[data-module="${name.replace(/"/g, '\\"')}"]`;
      await until(name + ' on the plant page as on the bus', async () => {
        const b = plant.lastBlock(i + 1);
        const t = plant.lastTemperatures(i + 1);
        if (!b || !t) return false;
        const ok = t.filter((v) => v !== -2048);
        return await cellText(page, row + ' td.id') === String(b.id) &&
          await cellText(page, row + ' td.mtemp') === shown(b.moduleTemp) &&
          await cellText(page, row + ' td.station') === String(i + 1) &&
          await cellText(page, row + ' td.avail') === 'online' &&
          await cellText(page, row + ' td.low') === shown(Math.min(...ok)) &&
          await cellText(page, row + ' td.high') === shown(Math.max(...ok));
      });
      // Channel 5 of station 1 is wired as a sensor fault: the row stands out.
      if (i === 0) {
        assert.equal(await cellText(page, row + ' td.errors'), '5');
        assert.match(await page.locator(row).getAttribute('class'), /bad/);
      }
    }
    // The hostile name is those characters, and nothing ran.
    const hostile = plant.modules[1];
    assert.equal(await cellText(page, `tr[data-module="${hostile}"] td.name`), hostile);
    assert.equal(await page.locator('main img').count(), 0);
    await plant.shot(page, 'console-plant');

    for (const [i, name] of plant.modules.entries()) {
      await page.goto(plant.url + '#/module/' + encodeURIComponent(name));
      await until(name + '\'s 32 channels on its page as on the bus', async () => {
        const t = plant.lastTemperatures(i + 1);
        const cells = await page.locator('#channels tbody td.temp').allTextContents();
        return cells.length === 32 && cells.every((c, ch) => c === shown(t[ch]));
      });
      assert.equal(await page.locator('h2').first().textContent(), name);
    }
    await page.goto(plant.url + '#/module/boiler-1');
    await until('the sensor error on boiler-1\'s page', async () =>
      await cellText(page, '#channels tr[data-ch="5"] td.temp') === 'Error' &&
      /bad/.test(await page.locator('#channels tr[data-ch="5"]').getAttribute('class')));
    // CH3's type and offset as the module answered kv52d's settings reads.
    const types = { 0: 'PT100', 1: 'PT1000', 30: 'RES', 31: 'NTC' };
    await until('boiler-1\'s CH3 type and offset on its page as on the bus', async () => {
      const type = plant.lastRead(1, 0x00DC, 32), offset = plant.lastRead(1, 0x01F4, 32, true);
      return type && offset &&
        await cellText(page, '#channels tr[data-ch="3"] td.type') === types[type[2]] &&
        await cellText(page, '#channels tr[data-ch="3"] td.offset') === (offset[2] / 10).toFixed(1);
    });
    assert.deepEqual(plant.dialogs, []);
    assert.deepEqual(plant.errors, []);
  });
});

test('offline: a module powered off turns offline on the page and comes back', async () => {
  await withPlant({}, async (plant) => {
    const page = await plant.browser();
    await page.goto(plant.url);
    const row = 'tr[data-module="锅炉3"]';
    await until('锅炉3 online', async () => await cellText(page, row + ' td.avail') === 'online');
    plant.power('power-off', 3);
    await until('锅炉3 offline', async () => await cellText(page, row + ' td.avail') === 'offline' &&
      /bad/.test(await page.locator(row).getAttribute('class')));
    assert.equal(await cellText(page, row + ' td.mtemp'), '—');
    assert.equal(await cellText(page, 'tr[data-module="boiler-1"] td.avail'), 'online');
    await plant.shot(page, 'console-offline');
    // Its page says why and when: the polls without an answer.
    await page.goto(plant.url + '#/module/' + encodeURIComponent('锅炉3'));
    await until('the last error on 锅炉3\'s page', async () => /^no reply, /.test(await cellText(page, 'dd.last-error')) &&
      Number(await cellText(page, 'dd.count-no_reply')) >= 1 && await cellText(page, 'dd.avail') === 'offline');
    plant.power('power-on', 3);
    await until('锅炉3 back online', async () => await cellText(page, 'dd.avail') === 'online');
    await page.goto(plant.url);
    await until('锅炉3 online on the plant page', async () => await cellText(page, row + ' td.avail') === 'online');
  });
});

test('failedline: a line that cannot be opened stands out with the reason, the other polls on', async () => {
  await withPlant({ extraToml: '[[line]]\nport = "/dev/kv52-no-such-port"\n[[line.module]]\nstation = 9\nname = "kiln-1"\n' }, async (plant) => {
    const page = await plant.browser();
    await page.goto(plant.url);
    await until('line 2 failed, with why', async () => {
      const head = page.locator('div.line[data-line="2"] .linehead');
      return /bad/.test(await head.getAttribute('class')) &&
        /^failed: .*\/dev\/kv52-no-such-port/.test(await head.locator('.open').textContent());
    });
    await until('line 1 polls on', async () => await cellText(page, 'tr[data-module="boiler-1"] td.avail') === 'online');
    assert.match(await page.locator('tr[data-module="kiln-1"]').getAttribute('class'), /bad/);
  });
});

test('trend: the module page draws the ticked channels, zooms and exports what is shown as CSV', async () => {
  await withPlant({ period: '0.2' }, async (plant) => {
    const page = await plant.browser();
    await page.goto(plant.url + '#/module/boiler-1');
    await page.locator('#channels tr[data-ch="2"] input[type=checkbox]').check();
    await until('the trend of several seconds', async () =>
      Number(await page.locator('.chart').getAttribute('data-points')) >= 6 &&
      await page.locator('.chart canvas').count() === 1);
    // The drawn series are the readings: the last point of channel 1 is the bus's last value.
    await until('the trend\'s last point is the last reading', async () => {
      const tr = await page.evaluate(async () => (await fetch('/api/modules/boiler-1/trend')).json());
      const t = plant.lastTemperatures(1);
      return tr.channels[0][tr.channels[0].length - 1] === t[0] / 10 && tr.channels[4].every((v) => v === null);
    });
    const csv = async () => {
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#csv')]);
      return fs.readFileSync(await download.path(), 'utf8').trim().split('\n');
    };
    const all = await csv();
    assert.equal(all[0], 'time,ch1,ch2');
    assert.ok(all.length >= 7, all.join('\n'));
    assert.match(all[all.length - 1], /^\d{4}-\d\d-\d\dT[\d:.]+Z,-?\d+\.\d,-?\d+\.\d$/);
    await page.evaluate(() => window.scrollTo(0, 0));
    await plant.shot(page, 'console-module', true);
    // Zoom: drag across the middle of the plot; the export holds only what is shown.
    await page.locator('.chart .u-over').scrollIntoViewIfNeeded();
    const over = await page.locator('.chart .u-over').boundingBox();
    await page.mouse.move(over.x + over.width * 0.3, over.y + over.height / 2);
    await page.mouse.down();
    await page.mouse.move(over.x + over.width * 0.6, over.y + over.height / 2, { steps: 5 });
    await page.mouse.up();
    const zoomed = await csv();
    assert.ok(zoomed.length < all.length, `zoomed ${zoomed.length} rows, all ${all.length}`);
  });
});

test('traffic: the line page shows the frames of the simulator\'s traffic log, pauses and filters by station', async () => {
  await withPlant({}, async (plant) => {
    const page = await plant.browser();
    await page.goto(plant.url + '#/line/1');
    await until('frames on the monitor', async () => await page.locator('#frames tr').count() >= 12);
    await until('every frame shown is in the simulator\'s log', async () => {
      const log = plant.trafficLines();
      const rows = await page.locator('#frames tr').evaluateAll((trs) => trs.slice(0, 20).map((tr) => [tr.className, tr.querySelector('.hex').textContent]));
      // kv52d's requests are what a module heard (RX), its replies what a module sent (TX).
      return rows.every(([dir, hex]) => log.some((l) => l.endsWith((dir === 'tx' ? ' RX ' : ' TX ') + hex)));
    });
    await page.click('#pause');
    const held = await page.locator('#frames tr').count();
    const logged = plant.trafficLines().length;
    await until('more traffic on the line', async () => plant.trafficLines().length >= logged + 6);
    assert.equal(await page.locator('#frames tr').count(), held, 'paused: nothing added');
    await page.click('#pause');
    await until('the held frames shown', async () => await page.locator('#frames tr').count() > held);
    await page.fill('#station-filter', '2');
    const visible = await page.locator('#frames tr:not([hidden])').evaluateAll((trs) => trs.map((tr) => tr.getAttribute('data-station')));
    assert.ok(visible.length > 0);
    assert.ok(visible.every((s) => s === '2'), visible.join(','));
    await page.fill('#station-filter', '');
    await plant.shot(page, 'console-line');
  });
});

test('login: with users, no session gets no data; a wrong password is refused and slowed; the right one opens the console', async () => {
  await withPlant({ users: { anna: 'correct horse' } }, async (plant) => {
    for (const p of ['/api/plant', '/api/events', '/api/modules/boiler-1', '/api/lines/1/traffic'])
      assert.equal((await rawGet(plant.port, p)).status, 401, p);
    const page = await plant.browser();
    await page.goto(plant.url);
    await page.fill('#user', 'anna');
    await page.fill('#password', 'guess');
    await page.click('form#login button');
    await until('refused', async () => await cellText(page, '#login-message') === 'Wrong user or password.');
    await plant.shot(page, 'console-login');
    await page.fill('#password', 'correct horse');
    await page.click('form#login button');
    await until('slowed', async () => /wait \d+ s/.test(await cellText(page, '#login-message')));
    assert.equal(await page.locator('tr[data-module]').count(), 0);
    // Once the wait is over the right password opens the plant.
    await until('logged in', async () => {
      if (await page.locator('tr[data-module="boiler-1"]').count()) return true;
      await page.fill('#password', 'correct horse');
      await page.click('form#login button');
      return page.locator('tr[data-module="boiler-1"]').waitFor({ timeout: 1000 }).then(() => true, () => false);
    }, 20000);
    assert.equal(await page.evaluate(() => document.cookie), '', 'the session cookie is HttpOnly');
    assert.ok(!plant.daemon.out.includes('correct horse') && !plant.daemon.out.includes('guess'));
    await page.click('#logout');
    await page.locator('form#login').waitFor();
    assert.equal(await page.evaluate(async () => (await fetch('/api/plant')).status), 401);
  });
});

test('traversal: only the console\'s folder is served, with a policy against inline scripts', async () => {
  const outside = fs.mkdtempSync(path.join(os.tmpdir(), 'kv52-outside-'));
  fs.cpSync(WEB_ROOT, path.join(outside, 'web'), { recursive: true, dereference: true, filter: (s) => !s.includes('node_modules') });
  fs.writeFileSync(path.join(outside, 'secret.txt'), 'top secret');
  fs.symlinkSync(path.join(outside, 'secret.txt'), path.join(outside, 'web', 'leak.txt'));
  try {
    await withPlant({ root: path.join(outside, 'web') }, async (plant) => {
      const home = await rawGet(plant.port, '/');
      assert.equal(home.status, 200);
      const csp = home.text.match(/content-security-policy: ([^\r]*)/i)[1];
      assert.match(csp, /script-src 'self'/);
      assert.doesNotMatch(csp, /unsafe-inline|unsafe-eval/);
      for (const target of ['/../secret.txt', '/%2e%2e/secret.txt', '/%2E%2E%2Fsecret.txt', '/..%2fsecret.txt',
        '/..%5csecret.txt', '/.%2e/secret.txt', '/vendor/../../secret.txt', '/leak.txt', '/%00',
        '/%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2fetc%2fpasswd', '//etc/passwd', '/.%2E/.%2E/etc/passwd']) {
        const r = await rawGet(plant.port, target);
        assert.ok(r.status === 400 || r.status === 404, target + ': ' + r.status);
        assert.ok(!r.text.includes('top secret') && !r.text.includes('root:x:'), target);
      }
    });
  } finally {
    fs.rmSync(outside, { recursive: true, force: true });
  }
});

test('streams: a hundred live streams opened and dropped, again and again, leave kv52d\'s memory flat', async () => {
  await withPlant({ period: '0.2' }, async (plant) => {
    const round = async () => {
      const socks = await Promise.all(Array.from({ length: 100 }, () => new Promise((resolve, reject) => {
        const s = net.connect(plant.port, '127.0.0.1', () => s.write(`GET /api/events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n`));
        let got = '';
        s.on('data', (d) => { got += d; if (got.includes('event: module')) resolve(s); });
        s.on('error', reject);
      })));
      for (const s of socks) s.destroy();
      await until('every stream freed', async () => {
        const r = await rawGet(plant.port, '/api/service');
        return JSON.parse(r.text.slice(r.text.indexOf('\r\n\r\n') + 4)).streams === 0;
      });
    };
    await round();
    await round();
    const before = plant.rssKiB();
    for (let i = 0; i < 5; i++) await round();
    const after = plant.rssKiB();
    assert.ok(after - before < 4096, `kv52d grew from ${before} to ${after} KiB over 500 streams`);
  });
});

test('hidden: a tab out of sight gives its stream back and listens again when shown', async () => {
  await withPlant({}, async (plant) => {
    const page = await plant.browser();
    await page.goto(plant.url + '#/module/boiler-1');
    const streams = async () => JSON.parse((await rawGet(plant.port, '/api/service')).text.split('\r\n\r\n')[1]).streams;
    await until('one stream', async () => await streams() === 1);
    const seen = (hidden) => page.evaluate((h) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
    await seen(true);
    await until('no stream while hidden', async () => await streams() === 0);
    await seen(false);
    await until('the stream again', async () => await streams() === 1);
    await until('boiler-1 live again', async () => {
      const t = plant.lastTemperatures(1);
      return await cellText(page, '#channels tr[data-ch="1"] td.temp') === shown(t[0]);
    });
  });
});

test('service: the service page shows the Prometheus scrapes as text, in the page\'s language', async () => {
  const metricsPort = await freePort();
  await withPlant({ extraToml: `[prometheus]\nlisten = "127.0.0.1:${metricsPort}"\n` }, async (plant) => {
    await until('metrics served', async () => { try { return (await rawGet(metricsPort, '/metrics')).status === 200; } catch { return false; } });
    const page = await plant.browser({ locale: 'zh-CN' });
    const served = JSON.parse((await rawGet(plant.port, '/api/service')).text.split('\r\n\r\n')[1]).prometheus_scrapes;
    await page.goto(plant.url + '#/service');
    await until('the scrapes shown', async () => await cellText(page, '#service dd.scrapes') === String(served));
    assert.equal(await cellText(page, '#service dt:has(+ dd.scrapes)'), 'Prometheus 抓取次数');
    await rawGet(metricsPort, '/metrics');
    await page.reload();
    await until('one more', async () => await cellText(page, '#service dd.scrapes') === String(served + 1));
  });
});

test('language: Chinese by the browser\'s language with the catalog\'s words, English by the switch; usable at a phone\'s width', async () => {
  await withPlant({}, async (plant) => {
    const page = await plant.browser({ locale: 'zh-CN', viewport: { width: 390, height: 844 } });
    await page.goto(plant.url + '#/module/boiler-1');
    await until('Chinese words', async () => await cellText(page, '#nav-plant') === '工厂' &&
      await cellText(page, '#channels tr[data-ch="5"] td.temp') === '错误' &&
      await cellText(page, '#channels tr[data-ch="1"] td.en') === '开启');
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1), 'no page-wide sideways scroll');
    await page.goto(plant.url);
    await page.locator('tr[data-module="boiler-1"]').waitFor();
    await plant.shot(page, 'console-phone-zh');
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1));
    await page.selectOption('#lang', 'en');
    await until('English', async () => await cellText(page, '#nav-plant') === 'Plant');
  });
});

test('tls: under TLS the console is served over https and its session cookie is Secure', async () => {
  await withPlant({ tls: true, users: { anna: 'correct horse' } }, async (plant) => {
    const ca = fs.readFileSync(plant.cert);
    const login = await new Promise((resolve, reject) => {
      const body = JSON.stringify({ user: 'anna', password: 'correct horse' });
      const req = https.request(plant.url + 'api/login', { method: 'POST', ca, headers: { 'Content-Type': 'application/json' } },
        (res) => { res.resume(); res.on('end', () => resolve(res)); });
      req.on('error', reject);
      req.end(body);
    });
    assert.equal(login.statusCode, 200);
    const cookie = login.headers['set-cookie'][0];
    assert.match(cookie, /; HttpOnly/);
    assert.match(cookie, /; SameSite=Strict/);
    assert.match(cookie, /; Secure/);
    assert.match(login.headers['strict-transport-security'], /max-age=/);
    const page = await plant.browser({ ignoreHTTPSErrors: true });
    await page.goto(plant.url);
    await page.fill('#user', 'anna');
    await page.fill('#password', 'correct horse');
    await page.click('form#login button');
    await page.locator('tr[data-module="boiler-1"] td.mtemp').waitFor();
  });
});

// Log in through the page's form.
async function logIn(page, plant, user, password) {
  await page.goto(plant.url);
  await page.fill('#user', user);
  await page.fill('#password', password);
  await page.click('form#login button');
  await page.locator('tr[data-module="boiler-1"]').waitFor();
}

// The writes of a frame: [first register, count] of a 0x06 or 0x10 request, else null.
function written(b) {
  if (b[1] === 0x06) return [(b[2] << 8) | b[3], 1];
  if (b[1] === 0x10) return [(b[2] << 8) | b[3], (b[4] << 8) | b[5]];
  return null;
}

test('writes: an operator edits an offset and a type in place, sees what will be written and the read-back; a viewer cannot; the audit shows every attempt', async () => {
  await withPlant({ modules: ['boiler-1'], users: { anna: 'correct horse', ben: 'battery staple' }, roles: { anna: 'operator' },
    extraToml: '[writes]\nallow = ["offset", "type"]\n' }, async (plant) => {
    const page = await plant.browser();
    await logIn(page, plant, 'anna', 'correct horse');
    await page.goto(plant.url + '#/module/boiler-1');
    const offset = page.locator('input[data-key="ch7.offset"]');
    await offset.waitFor();
    // Out of the catalog's range: refused at once, nothing to write.
    await page.fill('input[data-key="ch8.offset"]', '5000');
    await until('refused at once', async () => /ch8\.offset: must be/.test(await cellText(page, '#write-message')));
    assert.ok(await page.locator('#write').isDisabled());
    await page.fill('input[data-key="ch8.offset"]', '');
    await offset.fill('-1.5');
    await page.selectOption('select[data-key="ch3.type"]', 'NTC');
    await until('what will be written', async () => (await page.locator('#pending li').allTextContents()).join('|') === 'ch3.type → NTC|ch7.offset → -1.5');
    await plant.shot(page, 'console-write-preview');
    const before = plant.trafficLines().length;
    await page.click('#write');
    for (const key of ['ch7.offset', 'ch3.type'])
      await until(key + ' confirmed', async () => await cellText(page, `#results tr[data-key="${key}"] .result`) === 'confirmed');
    assert.equal(await cellText(page, '#results tr[data-key="ch7.offset"] .read-back'), '-1.5');
    assert.equal(await cellText(page, '#results tr[data-key="ch3.type"] .read-back'), 'NTC');
    await plant.shot(page, 'console-write-results');
    // On the line: one write frame each, each followed by the read of what it wrote.
    const reqs = plant.requests(1, before);
    const writes = reqs.map((b, i) => [written(b), i]).filter(([w]) => w);
    assert.deepEqual(writes.map(([w]) => w).sort((a, b) => a[0] - b[0]), [[0x00DE, 1], [0x01FA, 1]]);
    for (const [[start, count], i] of writes)
      assert.ok(reqs.slice(i + 1).some((b) => b[1] === 0x03 && ((b[2] << 8) | b[3]) === start && ((b[4] << 8) | b[5]) === count),
        'read back ' + start.toString(16));
    await until('the audit shows the writes', async () => (await page.locator('#audit tr').count()) >= 2);
    assert.equal(await cellText(page, '#audit tr .who'), 'anna');

    // The profile as read from the module, uploaded back with one offset changed: its difference,
    // then the allowed part applied and confirmed.
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#profile-download')]);
    const file = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
    assert.equal(file.format, 'kv52-profile');
    assert.equal(file.channels['7'].offset, -1.5, 'the profile holds what was written');
    file.channels['7'].offset = 2.5;
    const upload = path.join(plant.dir, 'edited.json');
    fs.writeFileSync(upload, JSON.stringify(file, null, 2));
    await page.setInputFiles('#profile-file', upload);
    await until('the difference', async () => (await page.locator('#profile-diff li').allTextContents()).join('|') === 'channels.7.offset: -1.5 → 2.5');
    await page.click('#profile-apply');
    await until('applied', async () => await cellText(page, '#profile-results tr[data-key="ch7.offset"] .result') === 'confirmed');

    // A viewer: no controls, and the API answers 403 with nothing on the line.
    await page.click('#logout');
    await page.locator('form#login').waitFor();
    await logIn(page, plant, 'ben', 'battery staple');
    await page.goto(plant.url + '#/module/boiler-1');
    await page.locator('#audit tr').first().waitFor();
    assert.equal(await page.locator('#channels input[data-key], #channels select[data-key], #write').count(), 0);
    const mark = plant.trafficLines().length;
    const status = await page.evaluate(async () => {
      const s = await (await fetch('/api/session')).json();
      const r = await fetch('/api/modules/boiler-1/write', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': s.csrf },
        body: JSON.stringify({ values: { 'ch7.offset': 2 } }) });
      return r.status;
    });
    assert.equal(status, 403);
    // The viewer's attempt is audited; by then the line has carried polls since, none a write.
    await until('the refusal audited', async () => page.evaluate(async () =>
      (await (await fetch('/api/audit')).json()).some((e) => e.who === 'ben' && e.result === 'refused')));
    await until('polls go on', () => plant.requests(1, mark).length > 2);
    assert.equal(plant.requests(1, mark).filter(written).length, 0, 'nothing written for the viewer');
    await page.reload();
    await until('the page shows the refusal', async () => (await page.locator('#audit tr.bad .who').allTextContents()).includes('ben'));
    assert.deepEqual(plant.errors, []);
  });
});

test('scan: an operator scans the line from its page and reads what was found against the configuration; the polls go on after it', async () => {
  await withPlant({ extraToml: '[writes]\ncommissioning = true\n' }, async (plant) => {
    const page = await plant.browser();
    await page.goto(plant.url + '#/line/1');
    await page.locator('#scan').waitFor({ timeout: 10000 });
    await page.click('#scan');
    await until('the scan done', async () => await cellText(page, '#job-state') === 'done');
    // The page shows the job's result as kv52d gives it, each kind a list of stations.
    const job = await page.evaluate(async () => (await fetch('/api/jobs/1')).json());
    const text = (list) => list.length === 0 ? '—' : list.map((e) => e.station + (e.name ? ' ' + e.name : '') + ' (' + e.line + ')').join(', ');
    for (const k of ['as_configured', 'missing', 'not_configured', 'collisions'])
      assert.equal(await cellText(page, '#job-result dd.' + k), text(job.result[k]), k);
    assert.ok(job.result.as_configured.length + job.result.collisions.length > 0, JSON.stringify(job.result));
    assert.ok(await page.locator('#job-steps li').count() >= 3);
    assert.ok(plant.trafficLines().some((l) => / RX 00 03 00 1E/.test(l)), 'the roll call at address 0 on the bus');
    const polled = plant.trafficLines().length;
    await until('polls after the scan', async () => plant.trafficLines().length >= polled + 6);
  });
});

test('noscan: without commissioning the line page has no scan', async () => {
  await withPlant({}, async (plant) => {
    const page = await plant.browser();
    await page.goto(plant.url + '#/line/1');
    await until('frames on the monitor', async () => await page.locator('#frames tr').count() >= 2);
    assert.equal(await page.locator('#scan').count(), 0);
  });
});
