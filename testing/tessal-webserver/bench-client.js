// One operator screen for the push benchmark: opens a session, registers
// the tags 2_0_0 ... 2_{N-1}_0, opens the websocket and measures for a while
// how many values arrive per second and how old they are on arrival (each
// value is the time in ms at which it was written).
//
//   node bench-client.js PORT TAG_COUNT WARMUP_MS MEASURE_MS
//
// Prints one JSON line: {"valuesPerSecond", "ageP50Ms", "ageP99Ms", "messages"}.
'use strict';
const WebSocket = require('ws');

const [port, tagCount, warmupMs, measureMs] = process.argv.slice(2).map(Number);
const {poster, untilNotBusy} = require('./operator-http');
const post = poster(port);


(async () => {
  const opened = JSON.parse(JSON.parse(await post('/OpenSession', {})).d);
  const ids = [];
  for (let i = 0; i < tagCount; ++i) ids.push(`2_${i}_0`);
  await untilNotBusy(() => post('/RegisterTags', {tagIds: ids}, opened.sessionId));

  const histogram = new Uint32Array(60001);  // 1 ms buckets, the last for everything older
  let values = 0;
  let messages = 0;
  let measuring = false;
  const ws = new WebSocket(`ws://127.0.0.1:${port}/?sessionId=${opened.sessionId}`, {perMessageDeflate: false});
  ws.on('open', () => setInterval(() => ws.send('1'), 2000));
  ws.on('message', (data) => {
    if (!measuring) return;
    const now = Date.now();
    const message = JSON.parse(data);
    ++messages;
    for (const value of message.options.tagValues) {
      if (typeof value.Value !== 'number' || value.Value < 1e12) continue;  // not a written time
      ++values;
      histogram[Math.min(60000, Math.max(0, Math.round(now - value.Value)))]++;
    }
  });
  ws.on('error', (error) => {
    process.stdout.write(JSON.stringify({error: error.message}) + '\n');
    process.exit(1);
  });
  setTimeout(() => { measuring = true; }, warmupMs);
  setTimeout(() => {
    const percentile = (p) => {
      const wanted = values * p;
      let seen = 0;
      for (let age = 0; age < histogram.length; ++age) {
        seen += histogram[age];
        if (seen >= wanted) return age;
      }
      return histogram.length - 1;
    };
    process.stdout.write(JSON.stringify({
      valuesPerSecond: values / (measureMs / 1000),
      ageP50Ms: percentile(0.5),
      ageP99Ms: percentile(0.99),
      messages,
    }) + '\n');
    process.exit(0);
  }, warmupMs + measureMs);
})().catch((error) => {
  process.stdout.write(JSON.stringify({error: error.message}) + '\n');
  process.exit(1);
});
