// Operator screens that come and go, for the soak benchmark: one every
// PERIOD_MS opens a session and its websocket, registers the tags
// 2_FIRST_0 ... 2_{FIRST+COUNT-1}_0, waits for their first values, writes
// WRITE_ID and closes again; until DURATION_MS has passed.
//
//   node churn-client.js PORT FIRST COUNT WRITE_ID PERIOD_MS DURATION_MS
//
// Prints one JSON line: {"screens", "failed", "lastError"}.
'use strict';
const WebSocket = require('ws');

const [portText, firstText, countText, writeId, periodText, durationText] = process.argv.slice(2);
const [port, first, count, periodMs, durationMs] = [portText, firstText, countText, periodText, durationText].map(Number);
const post = require('./operator-http').poster(port);

const ids = [];
for (let i = 0; i < count; ++i) ids.push(`2_${first + i}_0`);

// One screen's life; resolves when it has closed, rejects on a failure.
async function screen(value) {
  const opened = JSON.parse(JSON.parse(await post('/OpenSession', {})).d);
  const ws = new WebSocket(`ws://127.0.0.1:${port}/?sessionId=${opened.sessionId}`, {perMessageDeflate: false});
  try {
    await new Promise((resolve, reject) => {
      ws.once('open', resolve);
      ws.once('error', reject);
    });
    const firstValues = new Promise((resolve) => {
      ws.on('message', (data) => {
        const message = JSON.parse(data);
        if (message.options && Array.isArray(message.options.tagValues)) resolve();
      });
      setTimeout(resolve, 5000);
    });
    await post('/RegisterTags', {tagIds: ids}, opened.sessionId);
    await firstValues;
    await post('/WriteTag', {tagId: writeId, value}, opened.sessionId);
  } finally {
    ws.close();
  }
}

let screens = 0;
let failed = 0;
let lastError = '';
let running = 0;
const started = Date.now();
const timer = setInterval(() => {
  if (Date.now() - started >= durationMs) {
    clearInterval(timer);
    const finish = () => {
      if (running > 0) return setTimeout(finish, 100);
      process.stdout.write(JSON.stringify({screens, failed, lastError}) + '\n');
      process.exit(0);
    };
    return finish();
  }
  // A screen that outlives its period is not waited for: the next one
  // comes on time, as an operator would.
  ++running;
  screen(screens % 60000).then(() => ++screens, (error) => {
    ++failed;
    lastError = String(error && error.message || error);
  }).finally(() => --running);
}, periodMs);
