'use strict';

// A small management page: logs in with the system password and shows the
// device's project state through the JSON API. The tokens live in the
// session storage of this tab only.

const $ = (id) => document.getElementById(id);

function tokens() {
  return { access: sessionStorage.getItem('accessToken'), refresh: sessionStorage.getItem('refreshToken') };
}

function keepTokens(pair) {
  sessionStorage.setItem('accessToken', pair.accessToken);
  sessionStorage.setItem('refreshToken', pair.refreshToken);
}

function forgetTokens() {
  sessionStorage.removeItem('accessToken');
  sessionStorage.removeItem('refreshToken');
}

// Seconds until the token's "exp" (a JSON Web Token's payload is base64url
// JSON), or -Infinity for a token this page cannot read.
function secondsLeft(token) {
  try {
    const payload = token.split('.')[1].replace(/-/g, '+').replace(/_/g, '/');
    const exp = JSON.parse(atob(payload)).exp;
    return typeof exp === 'number' ? exp - Date.now() / 1000 : -Infinity;
  } catch (e) {
    return -Infinity;
  }
}

// A token this close to its end is renewed before it is used: a request
// would arrive after it.
const RENEW_BEFORE_SECONDS = 10;

function say(text) {
  $('message').textContent = text || '';
}

async function post(path, body) {
  return fetch(path, { method: 'POST', body: JSON.stringify(body || {}) });
}

// Reads an answer whose body the page does not need to its end: a request
// is over for the browser only then, and one left unread (an empty "200" of
// a logout or a switch) is reported as aborted when the page goes.
async function settle(answer) {
  await answer.text().catch(() => '');
  return answer;
}

// A new pair for the refresh token, which is good for one renewal; false
// when there is none to renew with (the page then asks for the password).
async function renew() {
  const refresh = tokens().refresh;
  if (!refresh || secondsLeft(refresh) <= 0) return false;
  const renewal = await post('/api/token', { refreshToken: refresh });
  if (!renewal.ok) {
    await settle(renewal);
    return false;
  }
  keepTokens(await renewal.json());
  return true;
}

// A protected request. An access token that has ended (a page reloaded
// after a while) is renewed before the request, not tried first; one the
// device refuses all the same (the program started again meanwhile) is
// renewed once. Without a renewal the page asks for the password again.
async function api(path, options) {
  const send = () => fetch(path, { ...options, headers: { authorization: 'Bearer ' + tokens().access } });
  let renewed = false;
  if (secondsLeft(tokens().access || '') < RENEW_BEFORE_SECONDS) {
    renewed = true;
    if (!await renew()) return loginAgain();
  }
  let answer = await send();
  if (answer.status === 401 && !renewed) {
    await settle(answer);
    if (!await renew()) return loginAgain();
    answer = await send();
  }
  if (answer.status === 401) {
    await settle(answer);
    return loginAgain();
  }
  return answer;
}

function loginAgain() {
  forgetTokens();
  show();
  throw new Error('Please log in again.');
}

function fillTable(table, head, rows) {
  const line = (cells, tag) => {
    const row = document.createElement('tr');
    for (const cell of cells) {
      const element = document.createElement(tag);
      element.textContent = cell;
      row.append(element);
    }
    return row;
  };
  table.replaceChildren(...(head ? [line(head, 'th')] : []), ...rows.map((cells) => line(cells, 'td')));
}

// The project states a version in its visualisation ("buildVersion" of
// RorEdur/config.js): the runtime version it was made for, which the device
// compares with its own.
const STATES = {
  0: 'made for this runtime',
  1: 'made for an older runtime',
  2: 'made for a newer runtime: update the device',
};

// What each service does, in the words of this page; beside it the name the
// device's log gives the service ("service"; "name" is the display name the
// engineering tool shows, which differs for three of them).
const SERVICES = {
  'tag-cache': 'Tag values',
  'tag-definition-store': 'Tag definitions',
  'tag-editor-webserver': 'Tag editor',
  'data-logger': 'Data logging',
  'data-management': 'Recipes',
  'alert-notifier': 'Alerts',
  'scripter': 'Scripts',
  'user-management': 'Users',
  'tessal-webserver': 'Operator screens',
  'project-streamer': 'Project transfer',
  'grpc-connector': 'Telemetry upload',
  'driver-modbus': 'Modbus driver',
  'driver-opcua': 'OPC UA driver',
  'driver-cp8050': 'CP8050 driver',
  'driver-brimset-web': 'IEC runtime driver',
  'driver-brimset-studio': 'PLC driver',
};

const SERVICE_STATES = { running: 'running', paused: 'not started', failed: 'failed' };

async function refresh() {
  const project = await (await api('/api/project')).json();
  fillTable($('project'), null, [
    ['Name', project.name],
    ['Made for runtime', project.projectVersion || '(not stated)'],
    ['Runtime version', project.runtimeVersion],
    ['Compatibility', project.projectVersion ? STATES[project.state] || String(project.state) : 'not known'],
    ['Tag elements', project.tags],
    ['Drivers', project.drivers],
  ]);

  const names = (await (await api('/api/projects')).json()).sort();
  $('projects').replaceChildren(...names.map((name) => {
    const item = document.createElement('li');
    item.textContent = name === project.name ? name + ' (running)' : name;
    const switchTo = document.createElement('button');
    switchTo.textContent = 'Switch to';
    switchTo.disabled = name === project.name;
    switchTo.onclick = () => act('/api/switchProject', { name },
      'Switching to ' + name + '…', 'Switched to ' + name + '.');
    const remove = document.createElement('button');
    remove.textContent = 'Delete';
    remove.disabled = name === project.name;
    remove.onclick = () => confirm('Delete project ' + name + '?') &&
      act('/api/project/delete', { name }, 'Deleting ' + name + '…', 'Deleted ' + name + '.');
    item.append(switchTo, remove);
    return item;
  }));

  const services = await (await api('/api/services')).json();
  fillTable($('services'), ['Service', 'Name in the log', 'State'], services.map((s) => [
    SERVICES[s.service] || s.service, s.service,
    (SERVICE_STATES[s.state] || s.state) + (s.error ? ': ' + s.error : ''),
  ]));

  // The device names a session by its number; the screen's own key for it
  // (a larger number) is that screen's credential and is not shown here.
  const sessions = await (await api('/api/sessions')).json();
  fillTable($('sessions'), sessions.length ? ['Session number', 'Address', ''] : null,
    sessions.length ? sessions.map((s) => [s.sessionId, s.ip]) : [['none']]);
  // A screen's session closed here ends at once: its screen opens a new one.
  const rows = $('sessions').querySelectorAll('tr');
  sessions.forEach((s, i) => {
    const close = document.createElement('button');
    close.textContent = 'Close';
    close.className = 'close-session';
    close.onclick = () => act('/api/closeSession', { sessionId: s.sessionId },
      'Closing session ' + s.sessionId + '…', 'Closed session ' + s.sessionId + '.');
    const cell = document.createElement('td');
    cell.append(close);
    rows[i + 1].append(cell);
  });
}

// A change: says `doing` while the device makes it (its answer comes once
// it is made), then `done` or the device's reason, and shows the new state.
async function act(path, body, doing, done) {
  say(doing);
  try {
    const answer = await api(path, { method: 'POST', body: JSON.stringify(body) });
    if (answer.ok) {
      await settle(answer);
      say(done);
    } else {
      // A 503 says the change was made but services did not start, a 500
      // that nothing was changed: the device's own text says which.
      // Its reason as JSON ({"error": ...}) or as a line of text.
      const text = await answer.text().catch(() => '');
      let reason = text.trim();
      try {
        reason = JSON.parse(text).error || '';
      } catch (e) {
        // a line of text
      }
      say('The device answered ' + answer.status + (reason ? ': ' + reason : '.'));
    }
  } catch (e) {
    say(e.message);
    return;
  }
  await refresh().catch((e) => say(e.message));
}

// Logged out, the device's state is emptied as well as hidden: the page
// keeps no project, service or session (with its address) of the time it
// was logged in.
function show() {
  const loggedIn = Boolean(tokens().access);
  $('login').hidden = loggedIn;
  $('state').hidden = !loggedIn;
  $('logout').hidden = !loggedIn;
  if (loggedIn) {
    refresh().catch((e) => say(e.message));
  } else {
    for (const id of ['project', 'projects', 'services', 'sessions']) $(id).replaceChildren();
  }
}

$('login-form').onsubmit = async (event) => {
  event.preventDefault();
  const answer = await post('/api/auth', { password: $('password').value });
  $('password').value = '';
  if (!answer.ok) {
    await settle(answer);
    return say(answer.status === 429 ? 'Too many attempts: wait a little.' : 'Wrong password.');
  }
  keepTokens(await answer.json());
  say('');
  show();
};

$('logout').onclick = async () => {
  await settle(await post('/api/logout', { token: tokens().refresh || '' }));
  forgetTokens();
  say('Logged out.');
  show();
};

$('unload').onclick = () => act('/api/project/unload', {}, 'Unloading the project…', 'The project was unloaded.');

$('password-form').onsubmit = async (event) => {
  event.preventDefault();
  const answer = await settle(await post('/api/changePassword',
    { oldPassword: $('old-password').value, newPassword: $('new-password').value }));
  $('old-password').value = '';
  $('new-password').value = '';
  say(answer.ok ? 'The password was changed.' : answer.status === 401 ? 'Wrong current password.' : 'The password could not be changed.');
};

fetch('/api/version').then((r) => r.json()).then((v) => { $('version').textContent = 'ostrel-iot ' + v.version; });
show();
