// The real kv52d over a kv52-sim bus, and Debian's chromium driven by playwright-core: what the
// browser tests of the console start, wait on and stop. Every process is started and stopped
// by its id; waits are on events (a log line, a frame in the traffic log, an element on a
// page), with a deadline.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const KV52D = process.env.KV52D;
export const SIM = process.env.KV52_SIM;
export const WEB_ROOT = process.env.KV52_WEB_ROOT;
export const SHOTS = process.env.KV52_SCREENSHOTS || '';
export const CHROMIUM = process.env.KV52_CHROMIUM || '/usr/bin/chromium';
export const WAIT_MS = 60000;

export async function until(what, check, timeoutMs = WAIT_MS) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error('never: ' + what + (last instanceof Error ? ' (' + last.message + ')' : ''));
    await new Promise((r) => setTimeout(r, 50));
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

class Proc {
  constructor(name, cmd, args, options = {}) {
    this.name = name;
    this.out = '';
    this.p = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options });
    this.p.stdout.on('data', (d) => { this.out += d.toString(); });
    this.p.stderr.on('data', (d) => { this.out += d.toString(); });
    this.exited = new Promise((r) => this.p.on('exit', (code, sig) => r(code === null ? sig : code)));
  }
  get pid() { return this.p.pid; }
  async waitFor(text, timeoutMs) {
    let ended = false;
    await until(this.name + ' says ' + JSON.stringify(text), () => {
      if (this.out.includes(text)) return true;
      ended = this.p.exitCode !== null || this.p.signalCode !== null;
      return ended;
    }, timeoutMs);
    if (ended && !this.out.includes(text)) throw new Error(this.name + ' ended before it said ' + JSON.stringify(text) + ':\n' + this.out);
  }
  async stop() {
    if (this.p.exitCode === null && this.p.signalCode === null) process.kill(this.p.pid, 'SIGTERM');
    return this.exited;
  }
}

// A bus of simulated modules (station 1: CH5 a sensor error) with its traffic log, kv52d
// polling it and serving the console, and a browser.
export class Plant {
  static async start({ modules = ['boiler-1', '<img src=x onerror=alert(1)>', '锅炉3'], users = null, roles = {},
    extraWeb = '', period = '0.5', root = null, baud = 9600, tls = false, extraToml = '' } = {}) {
    const p = new Plant();
    p.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv52-console-'));
    try {
      await p.begin({ modules, users, roles, extraWeb, period, root, baud, tls, extraToml });
    } catch (e) {
      // Nothing it started outlives a start that failed.
      await p.stop();
      throw new Error(e.message + (p.daemon ? '\nkv52d said:\n' + p.daemon.out : ''));
    }
    return p;
  }

  async begin({ modules, users, roles, extraWeb, period, root, baud, tls, extraToml }) {
    const p = this;
    p.modules = modules;
    p.bus = path.join(p.dir, 'bus');
    p.control = path.join(p.dir, 'power');
    p.traffic = path.join(p.dir, 'traffic.log');
    const simArgs = ['--link', p.bus, '--control', p.control, '--sensor-error', '5', '--seed', '7', '--traffic', p.traffic];
    modules.forEach((_, i) => simArgs.push('--module', 'station=' + (i + 1) + ',baud=' + baud));
    p.sim = new Proc('kv52-sim', SIM, simArgs);
    await until('the bus link', () => fs.existsSync(p.bus));
    p.port = await freePort();
    let web = `[web]\nlisten = "127.0.0.1:${p.port}"\nroot = "${root || WEB_ROOT}"\n` + extraWeb;
    if (users) {
      p.users = path.join(p.dir, 'users');
      for (const [name, password] of Object.entries(users)) {
        const r = spawnSync(KV52D, ['--add-user', name, '--users-file', p.users, '--role', roles[name] || 'viewer'],
          { input: password + '\n' + password + '\n' });
        if (r.status !== 0) throw new Error('--add-user: ' + r.stderr);
      }
      web += `users_file = "${p.users}"\n`;
    }
    if (tls) {
      // A certificate of its own for 127.0.0.1, its key readable by its owner only.
      p.cert = path.join(p.dir, 'console.crt');
      const key = path.join(p.dir, 'console.key');
      const r = spawnSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', p.cert,
        '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1']);
      if (r.status !== 0) throw new Error('openssl: ' + r.stderr);
      fs.chmodSync(key, 0o600);
      web += `cert_file = "${p.cert}"\nkey_file = "${key}"\n`;
    }
    const toml = `name = "plant-a"\n${web}[poll]\ntemperatures = ${period}\n[[line]]\nport = "${p.bus}"\nbaud = ${baud}\ntimeout_ms = 100\nretries = 0\n` +
      modules.map((m, i) => `[[line.module]]\nstation = ${i + 1}\nname = ${JSON.stringify(m)}\n`).join('') + extraToml;
    p.config = path.join(p.dir, 'kv52d.toml');
    fs.writeFileSync(p.config, toml);
    // Under AddressSanitizer freed memory is held back a while (its quarantine): none here, so
    // kv52d's memory is what it keeps.
    const asan = [process.env.ASAN_OPTIONS, 'quarantine_size_mb=0', 'thread_local_quarantine_size_kb=0'].filter(Boolean).join(':');
    p.daemon = new Proc('kv52d', KV52D, ['--config', p.config], { env: { ...process.env, ASAN_OPTIONS: asan } });
    const scheme = tls ? 'https' : 'http';
    await p.daemon.waitFor('console at ' + scheme + '://127.0.0.1:' + p.port + '/');
    p.url = scheme + '://127.0.0.1:' + p.port + '/';
  }

  async browser(options = {}) {
    this.userData = fs.mkdtempSync(path.join(this.dir, 'chromium-'));
    this.chrome = await chromium.launchPersistentContext(this.userData, {
      executablePath: CHROMIUM, headless: true,
      args: ['--headless', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
        '--no-first-run', '--disable-dev-shm-usage'],
      viewport: { width: 1280, height: 860 }, acceptDownloads: true, ...options });
    const page = this.chrome.pages()[0] || await this.chrome.newPage();
    this.errors = [];
    this.dialogs = [];
    page.on('pageerror', (e) => this.errors.push(e.message));
    page.on('dialog', (d) => { this.dialogs.push(d.message()); d.dismiss(); });
    return page;
  }

  power(action, module) { fs.writeFileSync(this.control, action + ' ' + module + '\n'); }

  // The last reply of `station` to the read of the 32 temperatures in the simulator's traffic
  // log: tenths per channel.
  lastTemperatures(station) { return this.lastRead(station, 0x0028, 32, true); }

  // The words of the last reply of `station` to a read of `count` registers from `start` (signed
  // when `signed`), found by the request it answers: reads of other blocks have replies of the
  // same length.
  lastRead(station, start, count, signed = false) {
    const ask = ' RX ' + [station, 3, start >> 8, start & 0xFF, count >> 8, count & 0xFF].map(hex2).join(' ') + ' ';
    const head = ' TX ' + hex2(station) + ' 03 ' + hex2(2 * count) + ' ';
    let asked = false, last = null;
    for (const l of this.trafficLines()) {
      if (l.includes(ask)) asked = true;
      else if (asked && l.includes(head)) { last = l; asked = false; }
      else if (l.includes(' RX ')) asked = false;
    }
    if (!last) return null;
    const bytes = last.split(head)[1].trim().split(' ').map((h) => parseInt(h, 16));
    const words = [];
    for (let i = 0; i < count; i++) { const w = (bytes[2 * i] << 8) | bytes[2 * i + 1]; words.push(signed && w >= 0x8000 ? w - 0x10000 : w); }
    return words;
  }

  // The module block's reply (station, baud, module temperature, ID, stop, parity).
  lastBlock(station) {
    const head = ' TX ' + hex2(station) + ' 03 0C ';
    const lines = fs.readFileSync(this.traffic, 'utf8').split('\n').filter((l) => l.includes(head));
    if (!lines.length) return null;
    const b = lines[lines.length - 1].split(head)[1].trim().split(' ').map((h) => parseInt(h, 16));
    const w = (i) => (b[2 * i] << 8) | b[2 * i + 1];
    const s16 = (v) => (v >= 0x8000 ? v - 0x10000 : v);
    return { station: w(0), moduleTemp: s16(w(2)), id: w(3) };
  }

  // The frames the module at `station` received (requests), as byte arrays, from line `from`
  // of the traffic log on.
  requests(station, from = 0) {
    return this.trafficLines().slice(from).map((l) => l.match(/ RX ([0-9A-F ]+)$/)).filter(Boolean)
      .map((m) => m[1].trim().split(' ').map((h) => parseInt(h, 16))).filter((b) => b[0] === station);
  }

  trafficLines() { return fs.readFileSync(this.traffic, 'utf8').split('\n').filter(Boolean); }

  async shot(page, name, fullPage = false) {
    if (!SHOTS) return;
    fs.mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: path.join(SHOTS, name + '.png'), fullPage });
  }

  // kv52d's processor time so far, in seconds (user and system).
  cpuSeconds() {
    const f = fs.readFileSync('/proc/' + this.daemon.pid + '/stat', 'utf8');
    const fields = f.slice(f.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) / 100;  // clock ticks of 1/100 s
  }

  rssKiB() {
    const m = fs.readFileSync('/proc/' + this.daemon.pid + '/status', 'utf8').match(/VmRSS:\s+(\d+)/);
    return Number(m[1]);
  }

  async stop() {
    if (this.chrome) await this.chrome.close().catch(() => {});
    let code = null;
    if (this.daemon) code = await this.daemon.stop();
    if (this.sim) await this.sim.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
    return code;
  }
}

export function hex2(n) { return n.toString(16).toUpperCase().padStart(2, '0'); }

// A channel's text as the page shows it in English.
export function shown(tenths) { return tenths === -2048 ? 'Error' : (tenths / 10).toFixed(1); }

// One HTTP request as written, unnormalised (a browser and fetch() resolve "..").
export function rawGet(port, target, headers = '') {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1', () => s.write(`GET ${target} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n${headers}\r\n`));
    let data = '';
    s.on('data', (d) => { data += d.toString('latin1'); });
    s.on('end', () => resolve({ status: Number(data.split(' ')[1]), text: data }));
    s.on('error', reject);
  });
}
