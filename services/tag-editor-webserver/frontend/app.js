// The tag editor's page: the tag definitions with their live values and
// states, and a write of one value per tag. Plain browser JavaScript, no
// build step.
'use strict';

// Tag id -> { row, value, state, array, elements }. The feed brings only the
// elements that changed, each with its index: they are merged into the
// elements known, so that an array tag shows every element in its place.
const rows = new Map();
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
  const state = cell(row, '');
  state.className = 'state';
  const write = cell(row, '');
  const input = document.createElement('input');
  input.className = 'write-value';
  const button = document.createElement('button');
  button.className = 'write';
  button.textContent = 'Write';
  button.addEventListener('click', () => writeValue(definition, input.value));
  write.append(input, button);
  tbody.appendChild(row);
  rows.set(definition.id, { row, value, state, array: definition.arraySize > 1, elements: [] });
}

function removeDefinition(id) {
  const entry = rows.get(id);
  if (!entry) return;
  entry.row.remove();
  rows.delete(id);
}

// A value in error is the driver's stand-in, not the device's: its state is
// shown beside it and the row is marked.
function showElements(entry) {
  const shown = entry.array ? entry.elements : entry.elements.slice(0, 1);
  const label = (index) => (entry.array ? '[' + index + '] ' : '');
  const values = [];
  const states = [];
  shown.forEach((element, index) => {
    if (!element) return;
    values.push(label(index) + String(element.value));
    states.push(label(index) + element.state);
  });
  entry.value.textContent = values.join(', ');
  entry.state.textContent = states.join(', ');
  entry.row.classList.toggle('bad', shown.some((element) => element && element.state !== 'OK'));
}

function showValues(updates) {
  for (const update of updates) {
    const entry = rows.get(update.id);
    if (!entry || !update.values) continue;
    update.values.forEach((element, position) => {
      const index = Number.isInteger(element.index) ? element.index : position;
      entry.elements[index] = { value: element.value, state: element.state };
    });
    showElements(entry);
  }
}

async function writeValue(definition, text) {
  let value = text;
  if (definition.type === 'Numeric') value = Number(text);
  else if (definition.type === 'Boolean') value = text === 'true';
  const answer = await fetch('/api/tags/' + encodeURIComponent(definition.id), {
    method: 'PUT',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ id: definition.id, values: [{ value }] }),
  });
  if (!answer.ok) {
    status.textContent = 'write refused (' + answer.status + ')';
    return;
  }
  // A body lists the elements held to the tag's range or rounded, with what
  // they show.
  const body = await answer.text();
  const held = body ? JSON.parse(body).values : [];
  status.textContent = held.length === 0 ? 'written'
    : held.map((element) => (element.held === 'rounded' ? 'written as ' : 'held to the ' + element.held + ' value ')
      + element.value).join(', ');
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
