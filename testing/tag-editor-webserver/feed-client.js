// A client of the tag editor's feeds: prints one JSON line per event (open,
// message with its whole text, close, error) and ends when the connection
// closes or after --timeout-ms.
//
//   node feed-client.js URL [--insecure] [--timeout-ms=N] [--send=TEXT]
'use strict';
const WebSocket = require('ws');

const args = process.argv.slice(2);
const url = args.shift();
let insecure = false;
let timeoutMs = 30000;
const sends = [];
for (const arg of args) {
  if (arg === '--insecure') insecure = true;
  else if (arg.startsWith('--timeout-ms=')) timeoutMs = Number(arg.slice(13));
  else if (arg.startsWith('--send=')) sends.push(arg.slice(7));
}

const print = (event) => process.stdout.write(JSON.stringify(event) + '\n');
const ws = new WebSocket(url, { rejectUnauthorized: !insecure, perMessageDeflate: false });
const timer = setTimeout(() => {
  print({ event: 'timeout' });
  process.exit(2);
}, timeoutMs);

ws.on('open', () => {
  for (const text of sends) ws.send(text);
  print({ event: 'open' });
});
ws.on('message', (data) => print({ event: 'message', data: data.toString() }));
ws.on('error', (err) => print({ event: 'error', message: err.message }));
ws.on('close', (code) => {
  print({ event: 'close', code });
  clearTimeout(timer);
  process.exit(0);
});
