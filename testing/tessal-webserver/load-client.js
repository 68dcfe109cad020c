// One operator screen for the whole-process benchmarks: opens a session,
// registers the tags 2_FIRST_0 ... 2_{FIRST+N-1}_0, opens the websocket and
// counts for a while how many values of them arrive per second.
//
//   node load-client.js PORT FIRST COUNT WARMUP_MS MEASURE_MS [reconnect]
//
// With "reconnect" a screen whose socket closes opens a new session and
// registers again, as a browser does when the server comes back (the soak's
// project switches restart the operator server); its rate then counts the
// time it was away.
//
// Prints one JSON line: {"valuesPerSecond", "messages", "closedAfterMs",
// "closeCode", "reconnects", "awayMs"} (closedAfterMs and closeCode null
// while the socket stayed open or came back), or {"error"}.
'use strict';
const WebSocket = require('ws');

const [port, first, count, warmupMs, measureMs] = process.argv.slice(2, 7).map(Number);
const {poster, untilNotBusy} = require('./operator-http');
const post = poster(port);
const reconnect = process.argv[7] === 'reconnect';

function fail(error) {
  process.stdout.write(JSON.stringify({error: String(error && error.message || error)}) + '\n');
  process.exit(1);
}


const ids = [];
for (let i = 0; i < count; ++i) ids.push(`2_${first + i}_0`);
let values = 0;
let messages = 0;
let measuring = false;
let finished = false;
let closedAfterMs = null;
let closeCode = null;
let reconnects = 0;
let awayMs = 0;
let awaySince = null;
const began = Date.now();

// One screen's session and socket; resolves when the socket has closed.
async function screen() {
  const opened = JSON.parse(JSON.parse(await post('/OpenSession', {})).d);
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/?sessionId=${opened.sessionId}`, {perMessageDeflate: false});
    let keepAlive = null;
    ws.on('open', async () => {
      try {
        await untilNotBusy(() => post('/RegisterTags', {tagIds: ids}, opened.sessionId));
      } catch (error) {
        ws.terminate();
        reject(error);
        return;
      }
      if (awaySince !== null) {
        awayMs += Date.now() - awaySince;
        awaySince = null;
        ++reconnects;
      }
      keepAlive = setInterval(() => ws.send('1'), 2000);
    });
    ws.on('message', (data) => {
      if (!measuring) return;
      const message = JSON.parse(data);
      if (!message.options || !Array.isArray(message.options.tagValues)) return;
      ++messages;
      values += message.options.tagValues.length;
    });
    ws.on('error', (error) => { if (!reconnect) fail(error); });
    // A server that drops a screen it cannot feed closes the socket: the
    // figures say when, instead of a rate that only looks low.
    ws.on('close', (code) => {
      if (keepAlive) clearInterval(keepAlive);
      closedAfterMs = Date.now() - began;
      closeCode = code;
      resolve();
    });
  });
}

(async () => {
  for (;;) {
    try {
      await screen();
    } catch (error) {
      if (!reconnect) fail(error);
    }
    if (!reconnect || finished) return;
    if (awaySince === null) awaySince = Date.now();
    await new Promise((resolve) => setTimeout(resolve, 500));
    closedAfterMs = null;
    closeCode = null;
  }
})().catch(fail);

setTimeout(() => { measuring = true; }, warmupMs);
setTimeout(() => {
  finished = true;
  if (awaySince !== null) awayMs += Date.now() - awaySince;
  process.stdout.write(JSON.stringify({valuesPerSecond: values / (measureMs / 1000), messages, closedAfterMs, closeCode,
                                       reconnects, awayMs}) + '\n');
  process.exit(0);
}, warmupMs + measureMs);
