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

function say(text) {
  $('message').textContent = text || '';
}

async function post(path, body) {
  return fetch(path, { method: 'POST', body: JSON.stringify(body || {}) });
}

// A protected request; an expired access token is renewed once with the
// refresh token, after that the page asks for the password again.
async function api(path, options) {
  const send = () => fetch(path, { ...options, headers: { authorization: 'Bearer ' + tokens().access } });
  let answer = await send();
  if (answer.status === 401 && tokens().refresh) {
    const renewal = await post('/api/token', { refreshToken: tokens().refresh });
    if (renewal.ok) {
      keepTokens(await renewal.json());
      answer = await send();
    }
  }
  if (answer.status === 401) {
    forgetTokens();
    show();
    throw new Error('Please log in again.');
  }
  return answer;
}

function fillTable(table, rows) {
  table.replaceChildren(...rows.map((cells) => {
    const row = document.createElement('tr');
    for (const cell of cells) {
      const td = document.createElement('td');
      td.textContent = cell;
      row.append(td);
    }
    return row;
  }));
}

const STATES = { 0: 'matches the runtime', 1: 'older than the runtime', 2: 'newer than the runtime' };

async function refresh() {
  const project = await (await api('/api/project')).json();
  fillTable($('project'), [
    ['Name', project.name],
    ['Project version', project.projectVersion || '(none)'],
    ['Runtime version', project.runtimeVersion],
    ['Version', STATES[project.state] || project.state],
    ['Tags', project.tags],
    ['Drivers', project.drivers],
  ]);

  const names = (await (await api('/api/projects')).json()).sort();
  $('projects').replaceChildren(...names.map((name) => {
    const item = document.createElement('li');
    item.textContent = name;
    const switchTo = document.createElement('button');
    switchTo.textContent = 'Switch to';
    switchTo.onclick = () => act('/api/switchProject', { name }, 'Switching to ' + name + '…');
    const remove = document.createElement('button');
    remove.textContent = 'Delete';
    remove.onclick = () => confirm('Delete project ' + name + '?') &&
      act('/api/project/delete', { name }, 'Deleting ' + name + '…');
    item.append(switchTo, remove);
    return item;
  }));

  const services = await (await api('/api/services')).json();
  fillTable($('services'), services.map((s) => [s.name, s.module, s.state]));

  const sessions = await (await api('/api/sessions')).json();
  fillTable($('sessions'), sessions.length ? sessions.map((s) => [s.sessionId, s.ip]) : [['none']]);
}

async function act(path, body, text) {
  try {
    const answer = await api(path, { method: 'POST', body: JSON.stringify(body) });
    if (answer.ok) {
      say(text);
    } else {
      // A 503 says the change was made but services did not start, a 500
      // that nothing was changed: the device's own text says which.
      const reason = await answer.json().then((json) => json.error, () => '');
      say('The device answered ' + answer.status + (reason ? ': ' + reason : '.'));
    }
    setTimeout(() => refresh().catch((e) => say(e.message)), 2000);
  } catch (e) {
    say(e.message);
  }
}

function show() {
  const loggedIn = Boolean(tokens().access);
  $('login').hidden = loggedIn;
  $('state').hidden = !loggedIn;
  $('logout').hidden = !loggedIn;
  if (loggedIn) refresh().catch((e) => say(e.message));
}

$('login-form').onsubmit = async (event) => {
  event.preventDefault();
  const answer = await post('/api/auth', { password: $('password').value });
  $('password').value = '';
  if (!answer.ok) return say('Wrong password.');
  keepTokens(await answer.json());
  say('');
  show();
};

$('logout').onclick = async () => {
  await post('/api/logout', { token: tokens().refresh || '' });
  forgetTokens();
  show();
};

$('unload').onclick = () => act('/api/project/unload', {}, 'Unloading the project…');

$('password-form').onsubmit = async (event) => {
  event.preventDefault();
  const answer = await post('/api/changePassword',
    { oldPassword: $('old-password').value, newPassword: $('new-password').value });
  $('old-password').value = '';
  $('new-password').value = '';
  say(answer.ok ? 'The password was changed.' : answer.status === 401 ? 'Wrong current password.' : 'The password could not be changed.');
};

fetch('/api/version').then((r) => r.json()).then((v) => { $('version').textContent = 'ostrel-iot ' + v.version; });
show();
