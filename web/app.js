// kv52d's console: the pages show what the API gives, live from its event stream. Every text
// from the daemon goes into the page as text (textContent), never as markup.
import { t, word, pickLanguage, setLanguage, language } from './i18n.js';
// uPlot's minified build, loaded before this module by index.html (a third of its module build).
const uPlot = window.uPlot;

const main = document.getElementById('main');
const state = {
  session: null,
  plant: null,        // the latest /api/plant, updated by the stream
  source: null,       // the EventSource
  trafficLine: 0,     // the line whose frames the stream carries
  view: null,         // the page shown: {kind, update(event), ...}
};
// Latencies from a reading (stamped by kv52d) to its values on the page, in ms (the benchmark
// reads them).
window.kv52Latency = [];

// --- small helpers: elements with text only ---

function el(tag, props, ...children) {
  const e = document.createElement(tag);
  if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') e.className = v;
      else if (k === 'text') e.textContent = v;
      else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
      else e.setAttribute(k, v === true ? '' : String(v));
    }
  }
  for (const c of children) if (c !== null && c !== undefined) e.append(c);
  return e;
}

function num(v) { return v === null || v === undefined ? t('none') : Number(v).toFixed(1); }

function words() { return (state.plant && state.plant.words) || { sensor_error: '错误', enable: ['关闭', '开启'] }; }

function channelText(m, i) {
  const s = m.status[i];
  if (s === 'error') return word(words().sensor_error);
  if (s === 'off') return word(words().enable[0]);
  if (s === 'value') return num(m.temperatures[i]);
  return t('none');
}

function ageText(m) {
  if (m.time === null || m.time === undefined) return t('never');
  const s = Math.max(0, Math.round((Date.now() - m.time) / 1000));
  return s + ' ' + t('ago');
}

function problems(m) { return !m.available || m.errors.length > 0; }

async function api(path, options) {
  const r = await fetch(path, Object.assign({ credentials: 'same-origin', headers: { Accept: 'application/json' } }, options));
  if (r.status === 401 && path !== '/api/login') { showLogin(); throw new Error('login'); }
  return r;
}

function findModule(name) {
  if (!state.plant) return null;
  for (const l of state.plant.lines) for (const m of l.modules) if (m.name === name) return m;
  return null;
}

// --- the live stream ---

function connect(trafficLine) {
  if (state.source && state.trafficLine === trafficLine) return;
  if (state.source) state.source.close();
  state.trafficLine = trafficLine;
  const src = new EventSource('/api/events' + (trafficLine ? '?traffic=' + trafficLine : ''));
  state.source = src;
  const live = document.getElementById('live');
  src.addEventListener('open', () => { live.textContent = t('live'); live.className = 'live on'; });
  src.addEventListener('error', () => { live.textContent = t('reconnecting'); live.className = 'live off'; });
  src.addEventListener('plant', (e) => {
    state.plant = JSON.parse(e.data);
    if (state.view && state.view.plant) state.view.plant();
  });
  src.addEventListener('module', (e) => {
    const m = JSON.parse(e.data);
    if (!state.plant) return;
    const line = state.plant.lines.find((l) => l.n === m.line);
    if (line) {
      const i = line.modules.findIndex((x) => x.name === m.name);
      if (i >= 0) line.modules[i] = m;
    }
    if (state.view && state.view.module) state.view.module(m);
    requestAnimationFrame(() => { window.kv52Latency.push(Date.now() - m.stamp); if (window.kv52Latency.length > 10000) window.kv52Latency.shift(); });
  });
  src.addEventListener('lines', (e) => {
    const lines = JSON.parse(e.data);
    if (!state.plant) return;
    state.plant.lines = lines;
    if (state.view && state.view.lines) state.view.lines();
  });
  src.addEventListener('frame', (e) => {
    if (state.view && state.view.frame) state.view.frame(JSON.parse(e.data));
  });
}

// --- pages ---

function lineHead(l) {
  const errs = Object.entries(l.requests).filter(([k, n]) => k !== 'ok' && n > 0)
    .map(([k, n]) => t(k) + ' ' + n).join(', ');
  const settings = l.baud + ' ' + l.parity + ' ' + l.stop;
  return el('div', { class: 'linehead' + (l.open ? '' : ' bad') },
    el('h2', {}, el('a', { href: '#/line/' + l.n, text: t('line') + ' ' + l.n + ': ' + l.port })),
    el('span', { class: 'settings', text: settings }),
    el('span', { class: 'open', text: l.open ? t('lineOpen') : t('lineFailed') + (l.problem ? ': ' + l.problem : '') }),
    el('span', { class: 'cycle', text: t('cycle') + ' ' + (l.cycle_ms === null ? t('none') : l.cycle_ms + ' ms') + ' / ' + t('wire') + ' ' + l.wire_ms + ' ms' }),
    el('span', { class: 'load', text: t('load') + ' ' + l.load + ' %' }),
    el('span', { class: 'rps', text: t('rps') + ' ' + l.rps }),
    el('span', { class: 'errs' + (errs ? ' bad' : ''), text: t('errors') + ': ' + (errs || '0') }),
    el('span', { class: 'clients', text: t('clients') + ' ' + l.client_requests }));
}

function plantPage() {
  const root = el('section', { id: 'plant' });
  const render = () => {
    root.replaceChildren();
    if (!state.plant) return;
    for (const l of state.plant.lines) {
      const body = el('tbody');
      for (const m of l.modules) {
        body.append(el('tr', { 'data-module': m.name, class: problems(m) ? 'bad' : '' },
          el('td', { class: 'name' }, el('a', { href: '#/module/' + encodeURIComponent(m.name), text: m.name })),
          el('td', { class: 'station', text: String(m.station) }),
          el('td', { class: 'id', text: m.id === null ? t('none') : String(m.id) }),
          el('td', { class: 'avail ' + (m.available ? 'good' : 'bad'), text: m.available ? t('online') : t('offline') }),
          el('td', { class: 'mtemp', text: num(m.module_temperature) }),
          el('td', { class: 'errors' + (m.errors.length ? ' bad' : ''), text: m.errors.join(', ') || t('none') }),
          el('td', { class: 'off', text: m.off.join(', ') || t('none') }),
          el('td', { class: 'low', text: num(m.low) }),
          el('td', { class: 'high', text: num(m.high) }),
          el('td', { class: 'age', text: ageText(m) })));
      }
      const head = el('tr', {}, ...['name', 'station', 'id', 'availability', 'moduleTemp', 'inError',
        'switchedOff', 'lowest', 'highest', 'age'].map((k) => el('th', { text: t(k) })));
      root.append(el('div', { class: 'line', 'data-line': l.n }, lineHead(l),
        el('div', { class: 'scroll' }, el('table', { class: 'modules' }, el('thead', {}, head), body))));
    }
  };
  let pending = false;
  const soon = () => { if (!pending) { pending = true; requestAnimationFrame(() => { pending = false; render(); }); } };
  const timer = setInterval(() => {
    for (const td of root.querySelectorAll('td.age')) {
      const m = findModule(td.parentElement.getAttribute('data-module'));
      if (m) td.textContent = ageText(m);
    }
  }, 1000);
  render();
  return { root, plant: soon, module: soon, lines: soon, close: () => clearInterval(timer) };
}

function modulePage(name) {
  const root = el('section', { id: 'module' });
  const title = el('h2', { text: name });
  const values = el('dl', { class: 'values' });
  const counters = el('dl', { class: 'values counters' });
  const tbody = el('tbody');
  const ticked = new Set(JSON.parse(localStorage.getItem('kv52d.trend.' + name) || '[1]'));
  const chartBox = el('div', { class: 'chart' });
  const hint = el('p', { class: 'hint', text: t('tickChannels') });
  const resetBtn = el('button', { type: 'button', id: 'reset-zoom', text: t('resetZoom') });
  const csvBtn = el('button', { type: 'button', id: 'csv', text: t('csv') });
  let trend = null;   // {t: [], channels: [[]...]}
  let plot = null;

  for (let i = 0; i < 32; i++) {
    const box = el('input', { type: 'checkbox', 'aria-label': t('trend') + ' ' + (i + 1) });
    box.checked = ticked.has(i + 1);
    box.addEventListener('change', () => {
      if (box.checked) ticked.add(i + 1); else ticked.delete(i + 1);
      localStorage.setItem('kv52d.trend.' + name, JSON.stringify([...ticked]));
      drawTrend();
    });
    tbody.append(el('tr', { 'data-ch': i + 1 },
      el('td', { class: 'ch', text: String(i + 1) }),
      el('td', { class: 'temp' }),
      el('td', { class: 'en' }),
      el('td', { class: 'state' }),
      el('td', { class: 'type' }),
      el('td', { class: 'offset' }),
      el('td', { class: 'k' }),
      el('td', { class: 'b' }),
      el('td', { class: 'tick' }, box)));
  }
  const head = el('tr', {}, ...['channel', 'temperature', 'enabled', 'state', 'sensorType', 'offset', 'k', 'b', 'trend'].map((k) => el('th', { text: t(k) })));
  root.append(title, el('div', { class: 'cols' }, values, counters),
    el('div', { class: 'scroll' }, el('table', { id: 'channels' }, el('thead', {}, head), tbody)),
    el('h3', { text: t('trend') }), el('div', { class: 'tools' }, resetBtn, csvBtn), hint, chartBox);

  const dd = (dl, key, text, cls) => dl.append(el('dt', { text: t(key) }), el('dd', { class: cls || key, text }));

  function fill(m) {
    title.textContent = m.name;
    values.replaceChildren();
    dd(values, 'station', String(m.station));
    dd(values, 'availability', m.available ? t('online') : t('offline'), 'avail ' + (m.available ? 'good' : 'bad'));
    dd(values, 'id', m.id === null ? t('none') : String(m.id));
    dd(values, 'moduleTemp', num(m.module_temperature), 'mtemp');
    if (m.block) {
      dd(values, 'baud', word(m.block.baud));
      dd(values, 'stop', m.block.stop);
      dd(values, 'parity', m.block.parity);
    }
    dd(values, 'misses', String(m.misses));
    dd(values, 'age', ageText(m));
    const rows = tbody.children;
    for (let i = 0; i < 32; i++) {
      const r = rows[i];
      r.className = m.status[i] === 'error' ? 'bad' : m.status[i] === 'off' ? 'dim' : '';
      r.querySelector('.temp').textContent = channelText(m, i);
      r.querySelector('.en').textContent = m.enabled ? word(words().enable[m.enabled[i] ? 1 : 0]) : t('none');
      r.querySelector('.state').textContent = t(m.status[i]);
      // The settings read at the settings period, in kv52ctl's words (null: not read yet).
      const st = m.settings || {};
      r.querySelector('.type').textContent = st.type ? st.type[i] : t('none');
      r.querySelector('.offset').textContent = st.offset ? st.offset[i].toFixed(1) : t('none');
      r.querySelector('.k').textContent = st.k ? String(st.k[i]) : t('none');
      r.querySelector('.b').textContent = st.b ? String(st.b[i]) : t('none');
    }
  }

  let own = null;  // the module's own counters, from its page's first answer
  function fillCounters(line) {
    counters.replaceChildren();
    if (own) {
      counters.append(el('dt', { class: 'head', text: t('moduleCounters') }), el('dd'));
      for (const [k, n] of Object.entries(own.counters || {})) dd(counters, k, String(n), 'count-' + k);
      dd(counters, 'lastError', own.last_error ? t(own.last_error.outcome) + ', ' + new Date(own.last_error.time).toLocaleString() : t('none'), 'last-error');
    }
    if (!line) return;
    counters.append(el('dt', { class: 'head', text: t('counters') }), el('dd'));
    for (const [k, n] of Object.entries(line.requests)) dd(counters, k, String(n), 'line-count-' + k);
    dd(counters, 'cycles', String(line.cycles));
    dd(counters, 'overruns', String(line.overruns));
  }

  function drawTrend() {
    const chans = [...ticked].sort((a, b) => a - b);
    hint.hidden = chans.length > 0;
    if (plot) { plot.destroy(); plot = null; }
    if (!trend || chans.length === 0) return;
    const data = [trend.t, ...chans.map((c) => trend.channels[c - 1])];
    const width = Math.max(280, chartBox.clientWidth || root.clientWidth || 600);
    plot = new uPlot({
      width, height: 260,
      scales: { x: { time: true } },
      series: [{}, ...chans.map((c, k) => ({ label: t('channel') + ' ' + c, stroke: palette[k % palette.length], spanGaps: false }))],
      axes: [{}, { label: '°C' }],
      cursor: { drag: { x: true, y: false } },
    }, data, chartBox);
    chartBox.setAttribute('data-points', String(trend.t.length));
  }

  function appendReading(m) {
    if (!trend) return;
    const sec = m.time / 1000;
    const last = trend.t.length ? trend.t[trend.t.length - 1] : -1;
    const vals = m.available ? m.temperatures : m.temperatures.map(() => null);
    if (Math.floor(last) === Math.floor(sec)) {
      trend.t[trend.t.length - 1] = sec;
      for (let c = 0; c < 32; c++) if (trend.channels[c][trend.t.length - 1] !== null) trend.channels[c][trend.t.length - 1] = vals[c];
    } else {
      trend.t.push(sec);
      for (let c = 0; c < 32; c++) trend.channels[c].push(vals[c]);
      const from = sec - trend.minutes * 60;
      while (trend.t.length && trend.t[0] < from) { trend.t.shift(); for (const a of trend.channels) a.shift(); }
    }
    if (plot) {
      const chans = [...ticked].sort((a, b) => a - b);
      const zoomed = plot.scales.x.min > trend.t[0] + 0.5 || plot.scales.x.max < sec - 1.5;
      plot.setData([trend.t, ...chans.map((c) => trend.channels[c - 1])], !zoomed);
      chartBox.setAttribute('data-points', String(trend.t.length));
    } else if (ticked.size) drawTrend();
  }

  resetBtn.addEventListener('click', () => { if (plot && trend) plot.setScale('x', { min: trend.t[0], max: trend.t[trend.t.length - 1] }); });
  csvBtn.addEventListener('click', () => {
    if (!trend) return;
    const chans = [...ticked].sort((a, b) => a - b);
    const min = plot ? plot.scales.x.min : -Infinity, max = plot ? plot.scales.x.max : Infinity;
    let csv = 'time,' + chans.map((c) => 'ch' + c).join(',') + '\n';
    for (let i = 0; i < trend.t.length; i++) {
      if (trend.t[i] < min || trend.t[i] > max) continue;
      csv += new Date(trend.t[i] * 1000).toISOString() + ',' +
        chans.map((c) => { const v = trend.channels[c - 1][i]; return v === null ? '' : v.toFixed(1); }).join(',') + '\n';
    }
    const a = el('a', { href: URL.createObjectURL(new Blob([csv], { type: 'text/csv' })), download: name + '-trend.csv' });
    document.body.append(a); a.click(); a.remove();
  });

  // --- writes, for an operator: the allowed values of each channel in place ---
  const edits = el('section', { id: 'writes', hidden: true });
  const auditBox = el('section', { id: 'audit-box' });
  root.append(edits, auditBox);
  const controls = [];  // {key, name, spec, input, cell}

  function editable(m) {
    const allowed = Object.entries(m.writable || {});
    if (!state.session || state.session.role !== 'operator' || allowed.length === 0) return;
    const headRow = root.querySelector('#channels thead tr');
    for (const [name] of allowed) headRow.append(el('th', { class: 'edit', text: t('write') + ' ' + name }));
    const pending = el('ul', { id: 'pending' });
    const writeBtn = el('button', { type: 'button', id: 'write', text: t('write'), disabled: true });
    const message = el('p', { id: 'write-message', role: 'status' });
    const results = el('tbody', { id: 'results' });
    const rows = tbody.children;
    for (let i = 0; i < 32; i++) {
      for (const [name, spec] of allowed) {
        const key = 'ch' + (i + 1) + '.' + name;
        let input;
        if (spec.kind === 'number') {
          input = el('input', { type: 'number', min: spec.min, max: spec.max, step: spec.step, 'data-key': key,
            'aria-label': key, placeholder: t('unchanged') });
        } else {
          const entries = spec.kind === 'switch' ? [['true', word(words().enable[1])], ['false', word(words().enable[0])]]
            : spec.entries.map((e) => [e, e]);
          input = el('select', { 'data-key': key, 'aria-label': key },
            el('option', { value: '', text: t('unchanged') }), ...entries.map(([v, txt]) => el('option', { value: v, text: txt })));
        }
        const cell = el('td', { class: 'edit' }, input);
        controls.push({ key, name, spec, input, cell });
        input.addEventListener('input', preview);
        input.addEventListener('change', preview);
        rows[i].append(cell);
      }
    }
    // What will be written, refused at once when out of the catalog's range.
    function wanted() {
      const values = {};
      const wrong = [];
      for (const c of controls) {
        const v = c.input.value;
        c.cell.classList.remove('bad');
        if (v === '') continue;
        if (c.spec.kind === 'number') {
          const n = Number(v);
          const steps = Math.round(n / c.spec.step);
          if (!Number.isFinite(n) || n < c.spec.min || n > c.spec.max || Math.abs(steps * c.spec.step - n) > 1e-9) {
            c.cell.classList.add('bad');
            wrong.push(c.key + ': ' + t('outOfRange', { min: c.spec.min, max: c.spec.max, step: c.spec.step }));
            continue;
          }
          values[c.key] = n;
        } else if (c.spec.kind === 'switch') {
          values[c.key] = v === 'true';
        } else {
          values[c.key] = v;
        }
      }
      return { values, wrong };
    }
    function preview() {
      const { values, wrong } = wanted();
      pending.replaceChildren(...Object.entries(values).map(([k, v]) =>
        el('li', { 'data-key': k, text: k + ' → ' + (typeof v === 'boolean' ? word(words().enable[v ? 1 : 0]) : String(v)) })));
      message.textContent = wrong.join('; ');
      message.className = wrong.length ? 'bad' : '';
      writeBtn.disabled = wrong.length > 0 || Object.keys(values).length === 0;
    }
    writeBtn.addEventListener('click', async () => {
      const { values, wrong } = wanted();
      if (wrong.length || !Object.keys(values).length) return;
      writeBtn.disabled = true;
      message.textContent = t('writing');
      message.className = '';
      const r = await api('/api/modules/' + encodeURIComponent(name) + '/write', {
        method: 'POST', headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': state.session.csrf },
        body: JSON.stringify({ values }) });
      const j = await r.json().catch(() => ({}));
      if (!r.ok) { message.textContent = j.error || String(r.status); message.className = 'bad'; loadAudit(); return; }
      message.textContent = '';
      results.replaceChildren(...j.results.map((x) => el('tr', { 'data-key': x.key, class: x.result === 'confirmed' ? '' : 'bad' },
        el('td', { class: 'key', text: x.key }),
        el('td', { class: 'result', text: t('w_' + x.result) }),
        el('td', { class: 'read-back', text: x.read_back === null ? t('none') : x.read_back }),
        el('td', { class: 'detail', text: x.detail || '' }))));
      for (const c of controls) if (j.results.some((x) => x.key === c.key && x.result === 'confirmed')) c.input.value = '';
      preview();
      loadAudit();
    });
    edits.replaceChildren(el('h3', { text: t('toWrite') }), pending, el('div', { class: 'tools' }, writeBtn), message,
      el('h3', { text: t('writeResults') }),
      el('table', { id: 'write-results' }, el('thead', {}, el('tr', {}, ...['valueKey', 'result', 'readBack', 'detail'].map((k) => el('th', { text: t(k) })))), results));
    edits.hidden = false;
  }

  // --- the module's profile: download, upload for its difference, apply the allowed part ---
  const profileBox = el('section', { id: 'profile' });
  root.append(profileBox);
  function profiles() {
    const file = el('input', { type: 'file', id: 'profile-file', accept: '.json,application/json', 'aria-label': t('profileUpload') });
    const diff = el('ul', { id: 'profile-diff' });
    const msg = el('p', { id: 'profile-message', role: 'status' });
    const out = el('tbody', { id: 'profile-results' });
    const operator = state.session && state.session.role === 'operator';
    const applyBtn = operator ? el('button', { type: 'button', id: 'profile-apply', text: t('profileApply'), disabled: true }) : null;
    let text = null;
    const post = (query, headers) => api('/api/modules/' + encodeURIComponent(name) + '/profile' + query,
      { method: 'POST', headers: Object.assign({ 'Content-Type': 'application/json' }, headers), body: text });
    file.addEventListener('change', async () => {
      diff.replaceChildren(); out.replaceChildren(); msg.textContent = '';
      if (applyBtn) applyBtn.disabled = true;
      if (!file.files.length) return;
      text = await file.files[0].text();
      const r = await post('', {});
      const j = await r.json().catch(() => ({}));
      if (!r.ok) { msg.textContent = j.error || String(r.status); msg.className = 'bad'; return; }
      diff.replaceChildren(...j.differences.map((d) => el('li', { 'data-key': d.key, text: d.key + ': ' + d.module + ' → ' + d.profile })));
      msg.textContent = j.differences.length ? '' : t('profileSame');
      msg.className = '';
      if (applyBtn) applyBtn.disabled = j.differences.length === 0;
    });
    if (applyBtn) applyBtn.addEventListener('click', async () => {
      applyBtn.disabled = true;
      const r = await post('?apply=1', { 'X-CSRF-Token': state.session.csrf });
      const j = await r.json().catch(() => ({}));
      if (!r.ok) { msg.textContent = j.error || String(r.status); msg.className = 'bad'; loadAudit(); return; }
      out.replaceChildren(...j.results.map((x) => el('tr', { 'data-key': x.key, class: x.result === 'confirmed' ? '' : 'bad' },
        el('td', { class: 'key', text: x.key }), el('td', { class: 'result', text: t('w_' + x.result) }),
        el('td', { class: 'read-back', text: x.read_back === null ? t('none') : x.read_back }),
        el('td', { class: 'detail', text: x.detail || '' }))));
      loadAudit();
    });
    profileBox.replaceChildren(el('h3', { text: t('profile') }),
      el('div', { class: 'tools' }, el('a', { id: 'profile-download', href: '/api/modules/' + encodeURIComponent(name) + '/profile',
        download: name + '.json', text: t('profileDownload') }), file, applyBtn),
      msg, diff, el('table', { id: 'profile-table' }, out));
  }

  async function loadAudit() {
    const r = await api('/api/audit');
    if (!r.ok) return;
    const entries = (await r.json()).filter((e) => e.module === name).slice(-20).reverse();
    const body = el('tbody', { id: 'audit' });
    for (const e of entries) {
      body.append(el('tr', { class: e.result === 'confirmed' ? '' : 'bad' },
        el('td', { class: 't', text: e.time }), el('td', { class: 'door', text: e.door }), el('td', { class: 'who', text: e.who }),
        el('td', { class: 'key', text: e.value }), el('td', { class: 'old', text: e.old === null ? t('none') : e.old }),
        el('td', { class: 'new', text: e.new === null ? t('none') : e.new }), el('td', { class: 'result', text: t('w_' + e.result) }),
        el('td', { class: 'detail', text: e.detail || '' })));
    }
    auditBox.replaceChildren(el('h3', { text: t('audit') }), el('div', { class: 'scroll' }, el('table', {},
      el('thead', {}, el('tr', {}, ...['time', 'door', 'user', 'valueKey', 'old', 'new', 'result', 'detail'].map((k) => el('th', { text: t(k) })))), body)));
  }

  const loadTrend = async () => {
    const tr = await api('/api/modules/' + encodeURIComponent(name) + '/trend');
    trend = await tr.json();
    drawTrend();
  };

  (async () => {
    const r = await api('/api/modules/' + encodeURIComponent(name));
    if (r.status === 404) { root.replaceChildren(el('p', { class: 'bad', text: t('notFound') })); return; }
    const m = await r.json();
    own = m;
    fill(m);
    fillCounters(state.plant && state.plant.lines.find((l) => l.n === m.line));
    editable(m);
    profiles();
    await loadAudit();
    await loadTrend();
  })().catch(() => {});

  return {
    root,
    module: (m) => { if (m.name === name) { own = m; fill(m); appendReading(m); fillCounters(state.plant && state.plant.lines.find((l) => l.n === m.line)); } },
    plant: () => { if (trend) loadTrend().catch(() => {}); },
    lines: () => { const m = findModule(name); if (m) fillCounters(state.plant.lines.find((l) => l.n === m.line)); },
    close: () => { if (plot) plot.destroy(); },
  };
}

const palette = ['#1f77b4', '#d62728', '#2ca02c', '#ff7f0e', '#9467bd', '#8c564b', '#e377c2', '#17becf'];

function pad(n, w) { return String(n).padStart(w, '0'); }
function clock(ms) { const d = new Date(ms); return pad(d.getHours(), 2) + ':' + pad(d.getMinutes(), 2) + ':' + pad(d.getSeconds(), 2) + '.' + pad(d.getMilliseconds(), 3); }

// The scan of line n (from 1 on the page, from 0 in the API): the job's steps and result as
// text, followed until it ends.
function scanTool(n) {
  const btn = el('button', { type: 'button', id: 'scan', text: t('scanLine') });
  const stateText = el('span', { id: 'job-state' });
  const steps = el('ol', { id: 'job-steps' });
  const result = el('dl', { id: 'job-result', class: 'values' });
  const message = el('p', { id: 'job-message' });
  const entries = (list) => list.length === 0 ? t('none') :
    list.map((e) => e.station + (e.name ? ' ' + e.name : '') + ' (' + e.line + ')').join(', ');
  const show = (j) => {
    stateText.textContent = t(j.state === 'done' ? 'scanDone' : j.state === 'failed' ? 'scanFailed' : 'scanRunning');
    steps.replaceChildren(...j.steps.map((s) => el('li', { text: s })));
    result.replaceChildren();
    if (!j.result) return;
    for (const [k, key] of [['as_configured', 'asConfigured'], ['missing', 'missing'], ['not_configured', 'notConfigured'], ['collisions', 'collisions']]) {
      if (j.result[k]) result.append(el('dt', { text: t(key) }), el('dd', { class: k, text: entries(j.result[k]) }));
    }
    if (j.result.error) message.textContent = j.result.error;
  };
  const follow = async (id) => {
    const r = await api('/api/jobs/' + id);
    const j = await r.json();
    show(j);
    if (j.state === 'running') setTimeout(() => follow(id).catch(() => {}), 300);
    else btn.disabled = false;
  };
  btn.addEventListener('click', async () => {
    btn.disabled = true;
    message.textContent = '';
    const r = await api('/api/lines/' + (n - 1) + '/scan', {
      method: 'POST', headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': state.session.csrf }, body: '{}' });
    const j = await r.json();
    if (!r.ok) { message.textContent = j.error || String(r.status); btn.disabled = false; return; }
    await follow(j.job);
  });
  return el('div', { id: 'scan-tool', class: 'tools' }, btn, stateText, steps, result, message);
}

function linePage(n) {
  const root = el('section', { id: 'line' });
  const head = el('div');
  const pauseBtn = el('button', { type: 'button', id: 'pause', text: t('pause') });
  const filter = el('input', { id: 'station-filter', type: 'number', min: 1, max: 247, placeholder: t('filter'), 'aria-label': t('filter') });
  const list = el('tbody', { id: 'frames' });
  let paused = false;
  const held = [];
  const max = 500;
  const shows = (f) => {
    const s = Number(filter.value);
    return !s || parseInt(f.hex.slice(0, 2), 16) === s;
  };
  const row = (f) => el('tr', { class: f.dir, 'data-station': String(parseInt(f.hex.slice(0, 2), 16)) },
    el('td', { class: 't', text: clock(f.t) }),
    el('td', { class: 'dir', text: f.dir === 'tx' ? t('sent') : t('received') }),
    el('td', { class: 'hex', text: f.hex }));
  const add = (f) => {
    const r = row(f);
    r.hidden = !shows(f);
    list.prepend(r);
    while (list.children.length > max) list.lastChild.remove();
  };
  pauseBtn.addEventListener('click', () => {
    paused = !paused;
    pauseBtn.textContent = paused ? t('resume') : t('pause');
    if (!paused) { for (const f of held.splice(0)) add(f); }
  });
  filter.addEventListener('input', () => {
    const s = Number(filter.value);
    for (const r of list.children) r.hidden = !!s && Number(r.getAttribute('data-station')) !== s;
  });
  const renderHead = () => {
    const l = state.plant && state.plant.lines.find((x) => x.n === n);
    head.replaceChildren(l ? lineHead(l) : el('h2', { text: t('line') + ' ' + n }));
  };
  renderHead();
  root.append(head);
  if (state.session && state.session.role === 'operator' && state.session.commissioning) root.append(scanTool(n));
  root.append(el('h3', { text: t('traffic') }), el('div', { class: 'tools' }, pauseBtn, filter),
    el('div', { class: 'scroll monitor' }, el('table', {}, el('thead', {}, el('tr', {},
      el('th', { text: t('time') }), el('th', { text: t('direction') }), el('th', { text: t('frame') }))), list)));
  (async () => {
    const r = await api('/api/lines/' + n + '/traffic');
    if (!r.ok) return;
    const j = await r.json();
    for (const f of j.frames) add(f);
  })().catch(() => {});
  return {
    root,
    plant: renderHead, lines: renderHead,
    frame: (f) => { if (f.line !== n) return; if (paused) { held.push(f); if (held.length > max) held.shift(); } else add(f); },
    trafficLine: n,
  };
}

function servicePage() {
  const root = el('section', { id: 'service' });
  const dl = el('dl', { class: 'values' });
  root.append(el('h2', { text: t('service') }), dl);
  (async () => {
    const j = await (await api('/api/service')).json();
    const dd = (k, v) => dl.append(el('dt', { text: t(k) }), el('dd', { class: k, text: v }));
    dd('name', j.name);
    dd('version', j.version);
    dd('uptime', j.uptime_s + ' s');
    dd('streams', String(j.streams));
    dd('trendMinutes', String(j.trend_minutes));
    dd('trendMemory', (j.trend_bytes / 1024 / 1024).toFixed(1) + ' MiB');
    if (j.mqtt) {
      dd('mqttBroker', j.mqtt.broker);
      dd('mqttState', t(j.mqtt.connected ? 'connected' : 'disconnected'));
      dd('lastPublish', j.mqtt.last_publish ? new Date(j.mqtt.last_publish).toLocaleString() : t('never'));
      dd('waiting', String(j.mqtt.waiting));
    }
    if (j.prometheus) dd('scrapes', String(j.prometheus_scrapes));
    for (const [k, v] of Object.entries(j)) {
      if (['name', 'version', 'uptime_s', 'streams', 'trend_minutes', 'trend_bytes', 'mqtt', 'prometheus_scrapes'].includes(k)) continue;
      dd(k, typeof v === 'object' ? JSON.stringify(v) : String(v));
    }
  })().catch(() => {});
  return { root };
}

// --- login ---

function showLogin() {
  if (state.source) { state.source.close(); state.source = null; }
  if (state.view && state.view.close) state.view.close();
  state.view = { kind: 'login' };
  const user = el('input', { id: 'user', name: 'user', autocomplete: 'username', required: true });
  const pass = el('input', { id: 'password', name: 'password', type: 'password', autocomplete: 'current-password', required: true });
  const msg = el('p', { id: 'login-message', class: 'bad', role: 'alert' });
  const form = el('form', { id: 'login' },
    el('h2', { text: t('login') }),
    el('label', {}, el('span', { text: t('user') }), user),
    el('label', {}, el('span', { text: t('password') }), pass),
    el('button', { type: 'submit', text: t('login') }), msg);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    msg.textContent = '';
    const r = await fetch('/api/login', { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ user: user.value, password: pass.value }) });
    pass.value = '';
    if (r.status === 200) { state.session = await r.json(); route(); return; }
    if (r.status === 429) msg.textContent = t('slowed', { s: r.headers.get('Retry-After') || '1' });
    else msg.textContent = t('wrongLogin');
  });
  main.replaceChildren(form);
  user.focus();
}

// --- routing ---

async function route() {
  if (!state.session) {
    const r = await fetch('/api/session', { credentials: 'same-origin' });
    if (r.status !== 200) { showLogin(); return; }
    state.session = await r.json();
  }
  const who = document.getElementById('who');
  who.textContent = state.session.user ? state.session.user + ' (' + state.session.role + ')' : '';
  const out = document.getElementById('logout');
  out.hidden = !state.session.login;
  if (state.view && state.view.close) state.view.close();
  const hash = location.hash || '#/';
  let m;
  if ((m = hash.match(/^#\/module\/(.+)$/))) state.view = modulePage(decodeURIComponent(m[1]));
  else if ((m = hash.match(/^#\/line\/(\d+)$/))) state.view = linePage(Number(m[1]));
  else if (hash === '#/service') state.view = servicePage();
  else state.view = plantPage();
  connect(state.view.trafficLine || 0);
  main.replaceChildren(state.view.root);
  document.title = 'kv52d' + (state.plant ? ' · ' + state.plant.name : '');
}

function labels() {
  document.getElementById('nav-plant').textContent = t('plant');
  document.getElementById('nav-service').textContent = t('service');
  document.getElementById('logout').textContent = t('logout');
  document.getElementById('lang').value = language();
}

setLanguage(pickLanguage(), false);
labels();
document.getElementById('lang').addEventListener('change', (e) => { setLanguage(e.target.value, true); labels(); state.session ? route() : showLogin(); });
document.getElementById('logout').addEventListener('click', async () => {
  await fetch('/api/logout', { method: 'POST', credentials: 'same-origin' });
  state.session = null;
  showLogin();
});
window.addEventListener('hashchange', route);
// A tab out of sight gives its stream back (a browser holds few connections to one address);
// in sight again it listens anew, and the first event brings the whole plant.
document.addEventListener('visibilitychange', () => {
  if (document.hidden) {
    if (state.source) { state.source.close(); state.source = null; }
  } else if (state.session && state.view && state.view.kind !== 'login') {
    connect(state.view.trafficLine || 0);
  }
});
route();
