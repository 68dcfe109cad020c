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
      response.on('end', () => response.statusCode === 200 ? resolve(text) : reject(new Error(path + ' ' + response.statusCode)));
    });
    request.setTimeout(10000, () => request.destroy(new Error(path + ' timed out')));
    request.on('error', reject);
    request.end(data);
  });
}

module.exports = {poster};
