// kv52d's console: prints figures, tests nothing. 8 simulated modules at 115200 bit/s polled
// flat out (poll period 10 ms, far below what the line can do), the real kv52d, Debian's
// chromium.
//   1. From a reading's reply on the line to its values on the page: kv52d stamps each reading
//      when the line owner reports it, the page notes the time it has drawn it; p50 and p99.
//   2. First load of the plant page on loopback: bytes over the wire (headers and bodies, the
//      live stream's first event included) and the time to the first values shown.
//   3. kv52d's processor time with 0, 1 and 20 pages open: one page in chromium, the others as
//      their live streams read by this script (a browser holds at most 6 connections to one
//      address, so 20 pages are 20 browsers; what kv52d does per page is its stream).
//   4. The trend's memory for 8 modules x 32 channels x 60 minutes.
//
// Usage: KV52D=build/bin/kv52d KV52_SIM=build/bin/kv52-sim KV52_WEB_ROOT=web \
//          node bench/web/bench_console.mjs [seconds per figure, default 10]
import net from 'node:net';
import { Plant, until } from '../../tests/web/rig.mjs';

const seconds = Number(process.argv[2] || 10);
const names = Array.from({ length: 8 }, (_, i) => 'boiler-' + (i + 1));
const pct = (a, p) => { const s = [...a].sort((x, y) => x - y); return s[Math.min(s.length - 1, Math.floor(p / 100 * s.length))]; };
const wait = (ms) => new Promise((r) => setTimeout(r, ms));

const plant = await Plant.start({ modules: names, period: '0.01', baud: 115200 });
try {
  const page = await plant.browser();
  // 2. First load.
  let bytes = 0;
  let streamBytes = 0;
  const eventRequests = new Set();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  cdp.on('Network.requestWillBeSent', (e) => { if (e.request.url.includes("/api/events")) eventRequests.add(e.requestId); });
  cdp.on('Network.loadingFinished', (e) => { if (!eventRequests.has(e.requestId)) bytes += e.encodedDataLength; });
  cdp.on('Network.dataReceived', (e) => { if (eventRequests.has(e.requestId)) streamBytes += e.encodedDataLength || e.dataLength; });
  const t0 = Date.now();
  await page.goto(plant.url);
  await page.waitForFunction(() => document.querySelectorAll('tr[data-module] td.mtemp').length === 8 &&
    [...document.querySelectorAll('tr[data-module] td.mtemp')].every((td) => /\d/.test(td.textContent)));
  const firstValuesMs = Date.now() - t0;
  const streamSoFar = streamBytes;  // the live stream stays open: its bytes until the values showed
  console.log(`first load: ${Math.round((bytes + streamSoFar) / 1024)} kB over the wire (files ${Math.round(bytes / 1024)} kB, ` +
    `live stream ${Math.round(streamSoFar / 1024)} kB; goal < 200 kB), first values shown after ${firstValuesMs} ms (goal < 500 ms)`);

  // 1. Latency.
  await page.evaluate(() => { window.kv52Latency.length = 0; });
  await wait(seconds * 1000);
  const lat = await page.evaluate(() => window.kv52Latency.slice());
  console.log(`reading to page: ${lat.length} readings in ${seconds} s, p50 ${pct(lat, 50)} ms, p99 ${pct(lat, 99)} ms (goal p99 < 100 ms)`);
  await page.close();

  // 3. Processor time with 0, 1 and 20 pages.
  const cpu = async () => { const a = plant.cpuSeconds(); await wait(seconds * 1000); return (plant.cpuSeconds() - a) / seconds * 100; };
  let page1 = null;
  const streams = [];
  const open = async (n) => {
    if (n >= 1 && !page1) {
      page1 = await plant.chrome.newPage();
      await page1.goto(plant.url);
      await page1.locator('tr[data-module="boiler-8"]').waitFor();
    }
    while (streams.length + (page1 ? 1 : 0) < n) {
      streams.push(await new Promise((resolve, reject) => {
        const sock = net.connect(plant.port, '127.0.0.1', () => sock.write('GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n'));
        let got = '';
        sock.on('data', (d) => { if (got !== null) { got += d; if (got.includes('event: module')) { got = null; resolve(sock); } } });
        sock.on('error', reject);
      }));
    }
  };
  const figures = [];
  for (const n of [0, 1, 20]) {
    await open(n);
    await until('streams open', async () => (await (await fetch(plant.url + 'api/service')).json()).streams === n);
    figures.push([n, await cpu()]);
  }
  for (const sock of streams) sock.destroy();
  console.log('kv52d processor time: ' + figures.map(([n, c]) => `${n} pages ${c.toFixed(1)} %`).join(', ') +
    ` of one core (goal: 20 pages add < 5 %: here ${(figures[2][1] - figures[0][1]).toFixed(1)} %)`);

  // 4. Trend memory.
  const svc = await (await fetch(plant.url + 'api/service')).json();
  console.log(`trend: ${svc.trend_minutes} minutes for ${names.length} modules x 32 channels, ${(svc.trend_bytes / 1024 / 1024).toFixed(2)} MiB when full (one sample a second)`);
} finally {
  await plant.stop();
}
