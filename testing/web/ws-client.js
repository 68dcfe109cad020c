// A websocket client for the web layer's tests. Prints one JSON line per
// event (open, message, close, error) and ends when the connection closes.
//
//   node ws-client.js URL [--insecure] [--pause-until=FILE] [--timeout-ms=N] [STEP...]
//
// Each STEP is a text message to send once the connection is open, or
// "@wait:TEXT" to wait until the server has sent the message TEXT.
// --pause-until stops reading from the socket after opening until FILE
// exists, as a client that does not keep up would: the test makes the file
// once it has seen what it waits for, however long that took. Long messages
// are printed by size only.
'use strict';
const fs = require('fs');
const WebSocket = require('ws');

const args = process.argv.slice(2);
const url = args.shift();
let insecure = false;
let pauseUntil = null;
let timeoutMs = 20000;
const steps = [];
for (const arg of args) {
  if (arg === '--insecure') insecure = true;
  else if (arg.startsWith('--pause-until=')) pauseUntil = arg.slice(14);
  else if (arg.startsWith('--timeout-ms=')) timeoutMs = Number(arg.slice(13));
  else steps.push(arg);
}

const print = (event) => process.stdout.write(JSON.stringify(event) + '\n');
const received = new Set();
let waitingFor = null;

const ws = new WebSocket(url, { rejectUnauthorized: !insecure, perMessageDeflate: false });

function sendSteps() {
  while (steps.length > 0) {
    const step = steps[0];
    if (step.startsWith('@wait:')) {
      const text = step.slice(6);
      if (!received.has(text)) {
        waitingFor = text;
        return;
      }
      steps.shift();
      continue;
    }
    ws.send(steps.shift());
  }
}

const timer = setTimeout(() => {
  print({ event: 'timeout' });
  process.exit(2);
}, timeoutMs);

ws.on('open', () => {
  print({ event: 'open' });
  if (pauseUntil !== null) {
    ws._socket.pause();
    const paused = setInterval(() => {
      if (!fs.existsSync(pauseUntil)) return;
      clearInterval(paused);
      ws._socket.resume();
    }, 10);
  }
  sendSteps();
});

ws.on('message', (data, isBinary) => {
  const text = data.toString();
  if (text.length <= 200) print({ event: 'message', data: text, binary: isBinary });
  else print({ event: 'message', size: data.length, binary: isBinary });
  received.add(text);
  if (waitingFor !== null && text === waitingFor) {
    waitingFor = null;
    steps.shift();
    sendSteps();
  }
});

ws.on('error', (err) => print({ event: 'error', message: err.message }));

ws.on('close', (code, reason) => {
  print({ event: 'close', code, reason: reason.toString() });
  clearTimeout(timer);
  process.exit(0);
});
