// One client of the tag editor's live feed for the benchmark: opens
// /api/tags/live and counts for a while how many values arrive per second.
//
//   node live-bench-client.js PORT WARMUP_MS MEASURE_MS
//
// Prints one JSON line: {"valuesPerSecond", "messages"} or {"error"}.
'use strict';
const WebSocket = require('ws');

const [port, warmupMs, measureMs] = process.argv.slice(2).map(Number);
let values = 0;
let messages = 0;
let measuring = false;
const ws = new WebSocket(`ws://127.0.0.1:${port}/api/tags/live`, {perMessageDeflate: false});
ws.on('message', (data) => {
  if (!measuring) return;
  messages += 1;
  for (const update of JSON.parse(data.toString())) values += update.values ? update.values.length : 0;
});
ws.on('error', (error) => {
  process.stdout.write(JSON.stringify({error: error.message}) + '\n');
  process.exit(1);
});
ws.on('open', () => {
  setTimeout(() => {
    measuring = true;
    setTimeout(() => {
      process.stdout.write(JSON.stringify({valuesPerSecond: values / (measureMs / 1000), messages}) + '\n');
      process.exit(0);
    }, measureMs);
  }, warmupMs);
});
