// An operator screen's websocket for the tests: prints one JSON line per
// event (open, message, close, error) and ends when the socket closes.
//
//   node operator-websocket.js URL [--origin=O] [--insecure] [--keep-alive-ms=N]
//                              [--close-after-ms=N] [--timeout-ms=N] [--url-file=F]
//
// --keep-alive-ms sends "1" at that period, as the front end does.
// --url-file: prints {"event":"ready"} once loaded and connects to the URL
// that file holds as soon as it appears (URL is then ignored): node takes
// seconds to start on a loaded machine, and a test whose clock starts with
// the session can start it before opening the session.
'use strict';
const fs = require('fs');
const WebSocket = require('ws');

const args = process.argv.slice(2);
const url = args.shift();
const options = {rejectUnauthorized: true, perMessageDeflate: false};
let keepAliveMs = 0;
let closeAfterMs = 0;
let timeoutMs = 30000;
let urlFile = '';
for (const arg of args) {
  if (arg === '--insecure') options.rejectUnauthorized = false;
  else if (arg.startsWith('--origin=')) options.origin = arg.slice(9);
  else if (arg.startsWith('--keep-alive-ms=')) keepAliveMs = Number(arg.slice(16));
  else if (arg.startsWith('--close-after-ms=')) closeAfterMs = Number(arg.slice(17));
  else if (arg.startsWith('--timeout-ms=')) timeoutMs = Number(arg.slice(13));
  else if (arg.startsWith('--url-file=')) urlFile = arg.slice(11);
}

const print = (event) => process.stdout.write(JSON.stringify(event) + '\n');
setTimeout(() => {
  print({event: 'timeout'});
  process.exit(2);
}, timeoutMs);

function connect(target) {
  const ws = new WebSocket(target, options);
  ws.on('open', () => {
    print({event: 'open'});
    if (keepAliveMs > 0) setInterval(() => ws.send('1'), keepAliveMs);
    if (closeAfterMs > 0) setTimeout(() => ws.close(1000), closeAfterMs);
  });
  ws.on('message', (data) => print({event: 'message', data: data.toString()}));
  ws.on('unexpected-response', (request, response) => {
    print({event: 'refused', status: response.statusCode});
    process.exit(0);
  });
  ws.on('error', (error) => print({event: 'error', message: error.message}));
  ws.on('close', (code, reason) => {
    print({event: 'close', code, reason: reason.toString()});
    process.exit(0);
  });
}

if (urlFile) {
  print({event: 'ready'});
  const poll = setInterval(() => {
    let text;
    try {
      text = fs.readFileSync(urlFile, 'utf8');
    } catch (error) {
      return;
    }
    clearInterval(poll);
    connect(text.trim());
  }, 10);
} else {
  connect(url);
}
