// One operator screen for the whole-process benchmark: opens a session,
// registers the tags 2_FIRST_0 ... 2_{FIRST+N-1}_0, opens the websocket and
// counts for a while how many values of them arrive per second.
//
//   node load-client.js PORT FIRST COUNT WARMUP_MS MEASURE_MS
//
// Prints one JSON line: {"valuesPerSecond", "messages", "closedAfterMs",
// "closeCode"} (the last two null while the socket stayed open), or {"error"}.
'use strict';
const http = require('http');
const WebSocket = require('ws');

const [port, first, count, warmupMs, measureMs] = process.argv.slice(2).map(Number);

function fail(error) {
  process.stdout.write(JSON.stringify({error: String(error && error.message || error)}) + '\n');
  process.exit(1);
}

function post(path, body, sessionId) {
  return new Promise((resolve, reject) => {
    const data = JSON.stringify(body);
    const headers = {'Content-Length': Buffer.byteLength(data)};
    if (sessionId !== undefined) headers.sessionid = String(sessionId);
    const request = http.request({host: '127.0.0.1', port, path, method: 'POST', headers}, (response) => {
      let text = '';
      response.on('data', (chunk) => text += chunk);
      response.on('end', () => response.statusCode === 200 ? resolve(text) : reject(new Error(path + ' ' + response.statusCode)));
    });
    request.on('error', reject);
    request.end(data);
  });
}

(async () => {
  const opened = JSON.parse(JSON.parse(await post('/OpenSession', {})).d);
  const ids = [];
  for (let i = 0; i < count; ++i) ids.push(`2_${first + i}_0`);
  let values = 0;
  let messages = 0;
  let measuring = false;
  const ws = new WebSocket(`ws://127.0.0.1:${port}/?sessionId=${opened.sessionId}`, {perMessageDeflate: false});
  ws.on('open', async () => {
    try {
      await post('/RegisterTags', {tagIds: ids}, opened.sessionId);
    } catch (error) {
      fail(error);
    }
    setInterval(() => ws.send('1'), 2000);
  });
  ws.on('message', (data) => {
    if (!measuring) return;
    const message = JSON.parse(data);
    if (!message.options || !Array.isArray(message.options.tagValues)) return;
    ++messages;
    values += message.options.tagValues.length;
  });
  ws.on('error', fail);
  // A server that drops a screen it cannot feed closes the socket: the
  // figures say when, instead of a rate that only looks low.
  let closedAfterMs = null;
  const began = Date.now();
  ws.on('close', (code) => { closedAfterMs = Date.now() - began; closeCode = code; });
  let closeCode = null;
  setTimeout(() => { measuring = true; }, warmupMs);
  setTimeout(() => {
    process.stdout.write(JSON.stringify({valuesPerSecond: values / (measureMs / 1000), messages, closedAfterMs, closeCode}) + '\n');
    process.exit(0);
  }, warmupMs + measureMs);
})().catch(fail);
