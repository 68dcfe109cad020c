// The operator server's JSON routes as the benchmark screens call them: a
// POST on a connection of its own, the session in the "sessionid" header,
// resolved with the body of a 200 and rejected with the route and status
// otherwise, or after 10 s without an answer.
'use strict';
const http = require('http');

function poster(port) {
  return (path, body, sessionId) => new Promise((resolve, reject) => {
    const data = JSON.stringify(body);
    const headers = {'Content-Length': Buffer.byteLength(data), 'Content-Type': 'application/json'};
    if (sessionId !== undefined) headers.sessionid = String(sessionId);
    const request = http.request({host: '127.0.0.1', port, path, method: 'POST', headers, agent: false}, (response) => {
      let text = '';
      response.on('data', (chunk) => text += chunk);
      response.on('end', () => {
        if (response.statusCode === 200) return resolve(text);
        const error = new Error(path + ' ' + response.statusCode);
        error.status = response.statusCode;
        reject(error);
      });
    });
    request.setTimeout(10000, () => request.destroy(new Error(path + ' timed out')));
    request.on('error', reject);
    request.end(data);
  });
}

// Asks again while the server answers 503, as the example's screen does:
// the operator server refuses so what waits for its request thread past an
// address's few places (many screens of one address registering at once).
// The pauses too are the screen's (session.js): from 250 ms doubling to 4 s,
// each with a quarter of jitter either way.
async function untilNotBusy(ask) {
  for (let attempt = 0; ; ++attempt) {
    try {
      return await ask();
    } catch (error) {
      if (error.status !== 503) throw error;
    }
    const pause = Math.min(250 * 2 ** attempt, 4000) * (0.75 + Math.random() * 0.5);
    await new Promise((resolve) => setTimeout(resolve, pause));
  }
}

module.exports = {poster, untilNotBusy};
