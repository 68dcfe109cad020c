// The tag editor's page: the tag definitions with their live values, and a
// write of one value per tag. Plain browser JavaScript, no build step.
'use strict';

const rows = new Map();  // tag id -> { row, value }
const tbody = document.querySelector('#tags tbody');
const status = document.getElementById('status');

function cell(row, text) {
  const td = document.createElement('td');
  td.textContent = text;
  row.appendChild(td);
  return td;
}

function addDefinition(definition) {
  if (rows.has(definition.id)) return;
  const row = document.createElement('tr');
  row.dataset.id = definition.id;
  cell(row, definition.id);
  cell(row, definition.name);
  cell(row, definition.type);
  const value = cell(row, '');
  value.className = 'value';
  const write = cell(row, '');
  const input = document.createElement('input');
  input.className = 'write-value';
  const button = document.createElement('button');
  button.className = 'write';
  button.textContent = 'Write';
  button.addEventListener('click', () => writeValue(definition, input.value));
  write.append(input, button);
  tbody.appendChild(row);
  rows.set(definition.id, { row, value });
}

function removeDefinition(id) {
  const entry = rows.get(id);
  if (!entry) return;
  entry.row.remove();
  rows.delete(id);
}

function showValues(updates) {
  for (const update of updates) {
    const entry = rows.get(update.id);
    if (!entry || !update.values) continue;
    entry.value.textContent = update.values.map((element) => String(element.value)).join(', ');
  }
}

async function writeValue(definition, text) {
  let value = text;
  if (definition.type === 'Numeric') value = Number(text);
  else if (definition.type === 'Boolean') value = text === 'true';
  const answer = await fetch('/api/tags/' + encodeURIComponent(definition.id), {
    method: 'PUT',
    body: JSON.stringify({ id: definition.id, values: [{ value }] }),
  });
  status.textContent = answer.ok ? 'written' : 'write refused (' + answer.status + ')';
}

function feed(path, onMessage) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const socket = new WebSocket(scheme + '//' + location.host + path);
  socket.onmessage = (event) => onMessage(JSON.parse(event.data));
  return new Promise((resolve) => { socket.onopen = resolve; });
}

async function main() {
  const response = await fetch('/api/tagDefinitions');
  for (const definition of await response.json()) addDefinition(definition);
  await feed('/api/tagDefinitions/updates', (message) => {
    if (message.type === 'new') addDefinition(message.object);
    else if (message.type === 'delete') removeDefinition(message.id);
  });
  await feed('/api/tags/live?currentValues=true', showValues);
  status.textContent = 'live';
}

main().catch((error) => { status.textContent = 'error: ' + error; });
