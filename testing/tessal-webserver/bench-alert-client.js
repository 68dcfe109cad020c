// One operator screen with an open alert grid for the alert benchmark:
// opens a session and its websocket, opens the grid "alerts" (columns
// RegTime and EndTime) and measures for a while how old each "dataChanged"
// row is on arrival: the newer of its creation and gone time, which are the
// times of the tag batch that raised or ended the alert.
//
//   node bench-alert-client.js PORT WARMUP_MS MEASURE_MS
//
// Prints one JSON line: {"rows", "outsideWindow", "delayP50Ms", "delayP99Ms"}.
'use strict';
const WebSocket = require('ws');

const [port, warmupMs, measureMs] = process.argv.slice(2).map(Number);
const post = require('./operator-http').poster(port);


const dateOf = (text) => {
  const match = /\/Date\((-?\d+)\)\//.exec(typeof text === 'string' ? text : '');
  return match ? Number(match[1]) : 0;
};

(async () => {
  const opened = JSON.parse(JSON.parse(await post('/OpenSession', {})).d);
  const histogram = new Uint32Array(60001);  // 1 ms buckets, the last for everything older
  let rows = 0;
  let outside = 0;
  let measuring = false;
  const ws = new WebSocket(`ws://127.0.0.1:${port}/?sessionId=${opened.sessionId}`, {perMessageDeflate: false});
  ws.on('open', async () => {
    setInterval(() => ws.send('1'), 2000);
    await post('/GetGridData', {
      language: '0', view: 'AlertList',
      query: {RequestControlId: 'alerts', Columns: ['RegTime', 'EndTime'], Filter: [], Sort: [], Offset: 0, Count: 50},
    }, opened.sessionId);
  });
  ws.on('message', (data) => {
    if (!measuring) return;
    const now = Date.now();
    const message = JSON.parse(data);
    if (message.type !== 'dataChanged') return;
    if (!message.options.Data) {
      ++outside;
      return;
    }
    const [created, gone] = message.options.Data.map(dateOf);
    ++rows;
    histogram[Math.min(60000, Math.max(0, Math.round(now - Math.max(created, gone))))]++;
  });
  ws.on('error', (error) => {
    process.stdout.write(JSON.stringify({error: error.message}) + '\n');
    process.exit(1);
  });
  setTimeout(() => { measuring = true; }, warmupMs);
  setTimeout(() => {
    const percentile = (p) => {
      const wanted = rows * p;
      let seen = 0;
      for (let age = 0; age < histogram.length; ++age) {
        seen += histogram[age];
        if (seen >= wanted) return age;
      }
      return histogram.length - 1;
    };
    process.stdout.write(JSON.stringify({rows, outsideWindow: outside, delayP50Ms: percentile(0.5),
      delayP99Ms: percentile(0.99)}) + '\n');
    process.exit(0);
  }, warmupMs + measureMs);
})().catch((error) => {
  process.stdout.write(JSON.stringify({error: error.message}) + '\n');
  process.exit(1);
});
