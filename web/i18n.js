// The console's words in English and Chinese. The module's own words (sensor types, the
// sensor-error mark, list entries) come from the catalog through the API, in the windows'
// source language; `word` gives them in the page's language as the windows show them.
const texts = {
  en: {
    plant: 'Plant', service: 'Service', live: 'live', offline: 'offline', online: 'online',
    reconnecting: 'reconnecting…', line: 'Line', lineOpen: 'open', lineFailed: 'failed',
    cycle: 'poll cycle', wire: 'wire limit', load: 'load', rps: 'requests/s', errors: 'errors',
    clients: 'Modbus TCP requests', name: 'Name', station: 'Station', id: 'ID',
    availability: 'Availability', moduleTemp: 'Module °C', inError: 'Sensor error',
    switchedOff: 'Switched off', lowest: 'Lowest °C', highest: 'Highest °C', age: 'Last reading',
    never: 'never', ago: 's ago', channel: 'Channel', temperature: '°C', enabled: 'Enabled',
    state: 'State', trend: 'Trend', csv: 'Export CSV', resetZoom: 'Reset zoom',
    counters: 'Counters of the line', moduleCounters: 'Polls of the module', lastError: 'Last error', moduleValues: 'Module',
    baud: 'Baud', stop: 'Stop bits', parity: 'Parity', misses: 'Missed polls',
    traffic: 'Traffic monitor', pause: 'Pause', resume: 'Resume', filter: 'Station filter',
    scanLine: 'Scan the line', scanRunning: 'running', scanDone: 'done', scanFailed: 'failed',
    asConfigured: 'As configured', missing: 'Missing', notConfigured: 'Not configured', collisions: 'Collisions',
    time: 'Time', direction: 'Dir', frame: 'Frame', sent: 'TX', received: 'RX',
    login: 'Log in', logout: 'Log out', user: 'User', password: 'Password',
    wrongLogin: 'Wrong user or password.', slowed: 'Too many failed logins: wait {s} s.',
    version: 'Version', uptime: 'Uptime', streams: 'Open pages', trendMemory: 'Trend memory',
    trendMinutes: 'Trend minutes', mqtt: 'MQTT', notFound: 'No module of that name.',
    tickChannels: 'Tick channels to draw them.', requests: 'Requests', none: '—', sensorType: 'Type', offset: 'Offset °C', k: 'K', b: 'B',
    ok: 'ok', no_reply: 'no reply', exception: 'exception', bad_reply: 'bad reply',
    port_error: 'port error', cycles: 'cycles', overruns: 'overruns', config: 'Configuration',
    value: 'value', unknown: 'not read yet', error: 'sensor error', off: 'switched off',
    write: 'Write', unchanged: '(unchanged)', toWrite: 'To be written', writing: 'Writing…',
    writeResults: 'Results of the write', result: 'Result', readBack: 'Read back', detail: 'Detail',
    valueKey: 'Value', audit: 'Recent writes', door: 'Door', old: 'Old', new: 'New',
    outOfRange: 'must be {min} to {max} in steps of {step}',
    w_confirmed: 'confirmed', w_differs: 'module holds another value', w_no_reply: 'no reply',
    w_exception: 'exception', w_refused: 'refused',
    profile: 'Profile', profileDownload: 'Download profile', profileUpload: 'Upload a profile',
    profileApply: 'Apply the allowed part', profileSame: 'The module holds the profile.',
    mqttBroker: 'MQTT broker', mqttState: 'MQTT state', connected: 'connected', disconnected: 'not connected',
    lastPublish: 'Last publish', waiting: 'Messages waiting', scrapes: 'Prometheus scrapes',
  },
  zh: {
    plant: '工厂', service: '服务', live: '实时', offline: '离线', online: '在线',
    reconnecting: '正在重连…', line: '线路', lineOpen: '已打开', lineFailed: '失败',
    cycle: '轮询周期', wire: '线路极限', load: '负载', rps: '请求/秒', errors: '错误',
    clients: 'Modbus TCP 请求', name: '名称', station: '站号', id: 'ID',
    availability: '可用性', moduleTemp: '模块温度 °C', inError: '传感器错误',
    switchedOff: '已关闭', lowest: '最低 °C', highest: '最高 °C', age: '最近读数',
    never: '从未', ago: '秒前', channel: '通道', temperature: '°C', enabled: '使能',
    state: '状态', trend: '趋势', csv: '导出 CSV', resetZoom: '重置缩放',
    counters: '线路计数', moduleCounters: '模块轮询计数', lastError: '最近错误', moduleValues: '模块',
    baud: '波特率', stop: '停止位', parity: '校验', misses: '未应答轮询',
    traffic: '通讯监视', pause: '暂停', resume: '继续', filter: '站号过滤',
    scanLine: '扫描线路', scanRunning: '进行中', scanDone: '完成', scanFailed: '失败',
    asConfigured: '与配置一致', missing: '缺少', notConfigured: '未配置', collisions: '冲突',
    time: '时间', direction: '方向', frame: '帧', sent: '发', received: '收',
    login: '登录', logout: '退出', user: '用户', password: '密码',
    wrongLogin: '用户或密码错误。', slowed: '登录失败次数过多：请等待 {s} 秒。',
    version: '版本', uptime: '运行时间', streams: '打开的页面', trendMemory: '趋势内存',
    trendMinutes: '趋势分钟', mqtt: 'MQTT', notFound: '没有该名称的模块。',
    tickChannels: '勾选通道以绘制趋势。', requests: '请求', none: '—', sensorType: '类型', offset: '偏移 °C', k: 'K', b: 'B',
    ok: '成功', no_reply: '无应答', exception: '异常', bad_reply: '错误应答',
    port_error: '端口错误', cycles: '周期', overruns: '超时周期', config: '配置',
    value: '数值', unknown: '尚未读取', error: '传感器错误', off: '已关闭',
    write: '写入', unchanged: '（不变）', toWrite: '将写入', writing: '正在写入…',
    writeResults: '写入结果', result: '结果', readBack: '回读', detail: '说明',
    valueKey: '值', audit: '最近写入', door: '来源', old: '原值', new: '新值',
    outOfRange: '须在 {min} 到 {max} 之间，步长 {step}',
    w_confirmed: '已确认', w_differs: '模块保存了其他值', w_no_reply: '无应答',
    w_exception: '异常', w_refused: '已拒绝',
    profile: '配置文件', profileDownload: '下载配置文件', profileUpload: '上传配置文件',
    profileApply: '写入允许的部分', profileSame: '模块与配置文件一致。',
    mqttBroker: 'MQTT 代理', mqttState: 'MQTT 状态', connected: '已连接', disconnected: '未连接',
    lastPublish: '最近发布', waiting: '等待发送的消息', scrapes: 'Prometheus 抓取次数',
  },
};

// The windows' English for the catalog's words (their source language is Chinese).
const catalogEnglish = { '错误': 'Error', '关闭': 'Off', '开启': 'On', '不支持': 'n/a' };

let current = 'en';

export function pickLanguage() {
  const saved = localStorage.getItem('kv52d.lang');
  if (saved === 'en' || saved === 'zh') return saved;
  const langs = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language || 'en'];
  for (const l of langs) {
    const base = String(l).toLowerCase().split('-')[0];
    if (base === 'zh') return 'zh';
    if (base === 'en') return 'en';
  }
  return 'en';
}

export function setLanguage(lang, remember) {
  current = lang === 'zh' ? 'zh' : 'en';
  document.documentElement.lang = current === 'zh' ? 'zh-CN' : 'en';
  if (remember) localStorage.setItem('kv52d.lang', current);
}

export function language() { return current; }

export function t(key, vars) {
  let s = texts[current][key] ?? texts.en[key] ?? key;
  if (vars) for (const [k, v] of Object.entries(vars)) s = s.replace('{' + k + '}', String(v));
  return s;
}

export function word(catalogWord) {
  if (current === 'zh') return catalogWord;
  return catalogEnglish[catalogWord] ?? catalogWord;
}
