// The example's operator screen as a new user meets it, in headless Chromium:
//
//   node operator-first-use.js SCREENSHOT_FILE TAGS_JSON OPERATOR_URL SYSTEM_STATE_URL
//
// Opens the screen and uses it for at least USE_MS: the pictures (each
// brings its part into view), a write through the form, a recipe saved,
// loaded and deleted, a recipe that is none loaded, a text too long for its
// tag and a number too large for any written (each answered on the screen
// without a request the runtime refuses), writes to the controller's IEC
// runtime and PLC (no runtime answers; the Boolean by a choice, not a
// text), an alert raised, its text shown with its tag's decimals, and
// acknowledged once; only alerts an operator acknowledges (Messages.json)
// offer it. Tags in an error show no value and their state in words.
// Every console error, page error, failed request, answer of 400 or more
// and websocket that fails or closes meanwhile is a problem. Then saves a
// screenshot and compares each value the screen shows with its tag's
// "DecimalCount" in TAGS_JSON (the project's Tags.json), as are the screen's
// own definitions. Both servers must answer "/favicon.ico" with an icon.
// The management page is used as well: logged in, its texts, a reload with
// an access token that has ended, a switch of the project and back, a
// logout; with the same watch for problems, and the browser's "[DOM]" notes
// counted as problems too. Prints one JSON line per step; exits 0 when
// there was no problem.
'use strict';
const fs = require('fs');
const path = require('path');
const {STEP_MS, print, runInBrowser} = require('../web/headless-browser');
const {checkRecipes} = require('./recipe-screen');

const [screenshot, tagsJson, url, systemStateUrl] = process.argv.slice(2);

// Longer than the server's default "connectionTimeout" (8 s) and its sweep
// (5 s) twice over: a session that is not kept alive ends within it.
const USE_MS = 30000;
// The time tag is shown as a time, not as a number.
const SHOWN_AS_TIME = new Set(['2_1_0']);

// The project's definitions by tag id, as the screen names its tags.
function projectDefinitions() {
  const digits = {Boolean: 1, Numeric: 2, String: 3};
  const definitions = {};
  for (const tag of JSON.parse(fs.readFileSync(tagsJson, 'utf8')).Tags) {
    const definition = {name: tag.Name, type: tag.Type};
    if (tag.Type === 'Numeric') definition.decimalCount = tag.NumericValues.DecimalCount;
    if (tag.Type === 'String') definition.maxLength = tag.StringValues.MaxLength;
    definitions[`${digits[tag.Type]}_${tag.FileIndex}`] = definition;
  }
  return definitions;
}

// Everything a user would see go wrong on the page, from now on.
function watchProblems(page) {
  const problems = [];
  let watching = true;
  // While writes are answered as not done on purpose: their 400 answers,
  // and the browser's line for each, are counted, not problems.
  const refusals = {expected: false, answers: 0};
  const problem = (what) => {
    if (!watching) return;
    if (refusals.expected && what.kind === 'status' && what.status === 400 && /\/WriteTag$/.test(what.url)) {
      ++refusals.answers;
      return;
    }
    if (refusals.expected && what.kind === 'console' && /status of 400/.test(what.text)) return;
    problems.push(what);
    print({event: 'problem', ...what});
  };
  page.on('console', (message) => {
    // The browser's notes on the page's own markup ("[DOM] Password forms
    // should have ... username fields") come at the verbose level.
    if (message.type() === 'error' || message.text().startsWith('[DOM]')) {
      problem({kind: 'console', type: message.type(), text: message.text()});
    }
  });
  page.on('pageerror', (error) => problem({kind: 'pageerror', text: error.message}));
  page.on('requestfailed', (request) =>
    problem({kind: 'requestfailed', url: request.url(), text: request.failure() && request.failure().errorText}));
  page.on('response', (response) => {
    if (response.status() >= 400) problem({kind: 'status', url: response.url(), status: response.status()});
  });
  page.on('websocket', (socket) => {
    socket.on('socketerror', (text) => problem({kind: 'websocket', url: socket.url(), text}));
    socket.on('close', () => problem({kind: 'websocket closed', url: socket.url()}));
  });
  return {problems, refusals, stop: () => { watching = false; }};
}

async function writeSpeed(page, value) {
  const option = await page.$eval('#write-tag', (select) =>
      Array.from(select.options).find((o) => o.textContent.startsWith('RecipeSpeed')).value);
  await page.selectOption('#write-tag', option);
  await page.fill('#write-value', value);
  await page.click('#write button[type=submit]');
  await page.waitForFunction(
      (text) => document.querySelector('#tag-2_14_0 td.value').textContent === text, value, {timeout: STEP_MS});
}

async function chooseWriteTag(page, prefix) {
  const option = await page.$eval('#write-tag', (select, start) =>
      Array.from(select.options).find((o) => o.textContent.startsWith(start)).value, prefix);
  await page.selectOption('#write-tag', option);
}

// A text longer than its tag takes: the input holds it to the tag's
// "MaxLength", and one that gets past it (put there by a script, as a paste
// past the limit would) is answered on the screen, not sent.
async function writeTooLongText(page, definitions) {
  await chooseWriteTag(page, 'MachineName');
  const maxLength = await page.getAttribute('#write-value', 'maxlength');
  const text = 'x'.repeat(definitions['3_6'].maxLength + 8);
  await page.$eval('#write-value', (input, value) => { input.value = value; }, text);
  await page.click('#write button[type=submit]');
  await page.waitForFunction(() => /at most \d+ characters/.test(document.querySelector('#write-result').textContent),
      null, {timeout: STEP_MS});
  const result = await page.textContent('#write-result');
  print({event: 'too long', maxLength, result});
  return Number(maxLength) === definitions['3_6'].maxLength ? [] :
    [{kind: 'maxlength', text: `MachineName's input holds ${maxLength} characters`}];
}

// A number no tag holds ("1e400" is Infinity, which JSON cannot carry):
// answered on the screen, not sent.
async function writeTooLargeNumber(page) {
  await chooseWriteTag(page, 'RecipeSpeed');
  await page.fill('#write-value', '1e400');
  await page.click('#write button[type=submit]');
  await page.waitForFunction(() => document.querySelector('#write-result').textContent !== '', null,
      {timeout: STEP_MS});
  const result = await page.textContent('#write-result');
  print({event: 'too large', result});
  return result === '1e400 is too large a number for RecipeSpeed' ? [] : [{kind: 'too large', text: result}];
}

// Each picture brings its part of the screen into view.
async function choosePictures(page) {
  const problems = [];
  for (const [number, part] of [[3, 'recipes'], [2, 'trend'], [1, 'values']]) {
    await page.click(`#pictures button[data-number="${number}"]`);
    const top = await page.$eval(`#${part}`, (element) => element.getBoundingClientRect().top);
    const height = await page.evaluate(() => window.innerHeight);
    print({event: 'picture', number, part, top});
    if (top < -1 || top >= height) problems.push({kind: 'picture', text: `picture ${number}: #${part} at ${top}`});
  }
  return problems;
}

// A recipe that is none: answered on the screen.
async function loadMissingRecipe(page) {
  await page.fill('#recipe-name', 'NoSuchMix');
  await page.click('#recipe-load');
  await page.waitForFunction(() => document.querySelector('#recipe-result').textContent.includes('NoSuchMix'),
      null, {timeout: STEP_MS});
  print({event: 'missing recipe', result: await page.textContent('#recipe-result')});
}

// The controller's runtimes do not answer here: a write is answered on the
// screen as not done, with the reason (never "written"), and the tags keep
// showing a value with their error.
async function writeControllerTags(page, refusals) {
  refusals.expected = true;
  refusals.answers = 0;
  const problems = [];
  for (const [prefix, value] of [['IecSpeed', '12.5'], ['PlcCounter', '3'], ['IecPumpOn', 'true']]) {
    await chooseWriteTag(page, prefix);
    // A Boolean is chosen, not typed.
    const choice = await page.isVisible('#write-choice');
    const text = await page.isVisible('#write-value');
    if (choice !== (prefix === 'IecPumpOn') || text === choice) {
      problems.push({kind: 'write form', text: `${prefix}: choice shown ${choice}, text shown ${text}`});
    }
    if (choice) await page.selectOption('#write-choice', value);
    else await page.fill('#write-value', value);
    await page.click('#write button[type=submit]');
    // The tag by its name, as the screen shows it.
    await page.waitForFunction((name) => document.querySelector('#write-result').textContent ===
        `tag not written: tag "${name}" cannot be written now: the driver has not reached its device`, prefix,
        {timeout: STEP_MS});
    await page.$eval('#write-result', (element) => { element.textContent = ''; });
  }
  refusals.expected = false;
  if (refusals.answers !== 3) problems.push({kind: 'controller writes', text: `${refusals.answers} refusals answered`});
  return problems;
}

// The alerts the screen offers an acknowledgement for are those an operator
// acknowledges in the project's Messages.json, and no row of another kind
// offers it.
async function checkAcknowledgements(page) {
  const messages = JSON.parse(fs.readFileSync(path.join(path.dirname(tagsJson), 'Messages.json'), 'utf8')).messages;
  const project = messages.filter((m) => /^Acknowledgement/.test(m.activeState)).map((m) => m.number).sort();
  const shipped = ((await page.evaluate(() => window.acknowledgedAlerts)) || []).slice().sort();
  const offered = await page.$$eval('#alert-list tbody tr:has(button.acknowledge)',
      (rows) => rows.map((row) => Number(row.dataset.number)));
  print({event: 'acknowledgements', project, shipped, offered});
  const problems = [];
  if (JSON.stringify(project) !== JSON.stringify(shipped)) {
    problems.push({kind: 'acknowledgements', text: `screen ${shipped}, project ${project}`});
  }
  const wrong = offered.filter((number) => !project.includes(number));
  if (wrong.length > 0) problems.push({kind: 'acknowledgements', text: `offered for ${wrong}`});
  return problems;
}

async function controllerRows(page) {
  return page.$$eval('#controller-values tbody tr', (lines) => lines.map((line) => ({
    id: line.id.replace(/^tag-/, ''),
    value: line.querySelector('td.value').textContent,
    state: line.querySelector('td.state').textContent,
  })));
}

// Alert 2003 ("Order quantity high: %NOrderQuantity% pieces", a tag of no
// decimals, acknowledged and ended by its trigger) raised by a value with
// decimals, written in the screen's session: its text shows the tag's
// decimals. Acknowledged with its row's button, after which the row stays
// (its trigger holds) without the button.
async function raiseAndAcknowledgeAlert(page) {
  const row = '#alert-list tbody tr[data-number="2003"]';
  await page.evaluate(() => window.operatorScreen.post('/WriteTag', {tagId: '2_16_0', value: 1500.4}));
  await page.waitForSelector(`${row} button.acknowledge`, {timeout: STEP_MS});
  const text = (await page.textContent(`${row} td:nth-child(4)`)).trim();
  await page.click(`${row} button.acknowledge`);
  await page.waitForSelector(`${row} td:nth-child(6):not(:has(button.acknowledge))`, {timeout: STEP_MS});
  print({event: 'alert', text});
  return text === 'Order quantity high: 1500 pieces' ? [] : [{kind: 'alert text', text}];
}

// Each shown value of a Numeric tag has exactly its tag's decimals.
async function checkDecimals(page, definitions) {
  const rows = await page.$$eval('#values tbody tr, #controller-values tbody tr', (lines) =>
      lines.map((line) => ({
        id: line.id.replace(/^tag-/, ''),
        value: line.querySelector('td.value').textContent,
        state: line.querySelector('td.state').textContent,
      })));
  const wrong = [];
  let numbers = 0;
  for (const row of rows) {
    const definition = definitions[row.id.replace(/_\d+$/, '')];
    if (!definition || definition.type !== 'Numeric' || SHOWN_AS_TIME.has(row.id) || row.value === '') continue;
    ++numbers;
    const decimals = definition.decimalCount;
    const pattern = decimals > 0 ? new RegExp(`^-?\\d+\\.\\d{${decimals}}$`) : /^-?\d+$/;
    if (!pattern.test(row.value)) wrong.push({...row, decimalCount: decimals});
  }
  print({event: 'decimals', numbers, wrong});
  if (wrong.length > 0) return [{kind: 'decimals', text: `shown without their tags' decimals: ${JSON.stringify(wrong)}`}];
  // Rows that show values: the check above saw some.
  if (numbers === 0) return [{kind: 'decimals', text: `no number shown: ${JSON.stringify(rows)}`}];
  return [];
}

async function checkFavicons(context) {
  const problems = [];
  for (const base of [url, systemStateUrl]) {
    const answer = await context.request.get(new URL('/favicon.ico', base).href, {timeout: STEP_MS});
    const body = await answer.body();
    const icon = body.length > 4 && body.readUInt32BE(0) === 0x00000100;
    print({event: 'favicon', url: base, status: answer.status(), type: answer.headers()['content-type'] || null,
      bytes: body.length, icon});
    if (answer.status() !== 200 || !icon) problems.push({kind: 'favicon', url: base, status: answer.status()});
  }
  return problems;
}

// A token whose "exp" has passed, as the page keeps one: a reload must not
// send it.
function endedToken() {
  const part = (object) => Buffer.from(JSON.stringify(object)).toString('base64url');
  return `${part({alg: 'HS256', typ: 'JWT'})}.${part({exp: Math.floor(Date.now() / 1000) - 60})}.c2lnbmF0dXJl`;
}

async function managementMessage(page, text) {
  await page.waitForFunction((wanted) => document.querySelector('#message').textContent === wanted, text,
      {timeout: STEP_MS});
}

// The page's requests under way: a reload or a close aborts them, as the
// browser should, which the watch would count against the page.
function trackRequests(page) {
  let open = 0;
  page.on('request', () => { ++open; });
  page.on('requestfinished', () => { --open; });
  page.on('requestfailed', () => { --open; });
  return async () => {
    const deadline = Date.now() + STEP_MS;
    while (open > 0 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 50));
  };
}

async function checkManagementPage(context) {
  const page = await context.newPage();
  const settled = trackRequests(page);
  const watch = watchProblems(page);
  await page.goto(systemStateUrl, {timeout: STEP_MS});
  await page.waitForFunction(() => document.querySelector('#version').textContent !== '', null, {timeout: STEP_MS});
  await page.fill('#password', 'admin');
  await page.click('#login-form button[type=submit]');
  await page.waitForFunction(() => document.querySelectorAll('#services td').length > 0, null, {timeout: STEP_MS});
  const texts = await page.$$eval('#project tr, #services tr, #sessions tr', (rows) =>
      rows.map((row) => Array.from(row.cells).map((cell) => cell.textContent)));
  const problems = [];
  const project = Object.fromEntries(texts.filter((row) => row.length === 2 && !/^\d+$/.test(row[0])));
  if (project.Compatibility !== 'made for this runtime') problems.push({kind: 'management', text: project});
  const services = (await page.$$eval('#services tr', (rows) =>
      rows.map((row) => Array.from(row.cells).map((cell) => cell.textContent)))).filter(
      (row) => row.length === 3 && row[0] !== 'Service');
  const untold = services.filter((row) => row[0] === row[1]);
  if (untold.length > 0) problems.push({kind: 'management', text: `services without words: ${JSON.stringify(untold)}`});
  // Each operator session listed can be closed from here.
  const sessionRows = await page.$$eval('#sessions tr:has(td)', (rows) => rows.map((row) => ({
    number: row.cells[0].textContent, close: row.querySelector('button.close-session') !== null})));
  const unclosable = sessionRows.filter((row) => /^\d+$/.test(row.number) && !row.close);
  if (unclosable.length > 0) problems.push({kind: 'management', text: `sessions without Close: ${unclosable.length}`});

  // A reload with an access token that has ended: renewed first, not sent.
  const ended = endedToken();
  await page.evaluate((token) => sessionStorage.setItem('accessToken', token), ended);
  let sentEnded = 0;
  page.on('request', (request) => {
    if ((request.headers().authorization || '') === `Bearer ${ended}`) ++sentEnded;
  });
  await settled();
  await page.reload({timeout: STEP_MS});
  await page.waitForFunction(() => document.querySelectorAll('#services td').length > 0, null, {timeout: STEP_MS});
  if (sentEnded > 0) problems.push({kind: 'management', text: `an ended token was sent ${sentEnded} times`});

  // A switch says what it does until the device has made it, then that it
  // is done, and shows the new project.
  for (const name of ['default', 'ExamplePlant']) {
    const button = await page.waitForSelector(`#projects li:has-text("${name}") button:has-text("Switch to")`,
        {timeout: STEP_MS});
    await button.click();
    await managementMessage(page, `Switched to ${name}.`);
    await page.waitForFunction((wanted) => document.querySelector('#project td:nth-child(2)').textContent === wanted,
        name, {timeout: STEP_MS});
  }

  await page.click('#logout');
  await managementMessage(page, 'Logged out.');
  await page.waitForSelector('#login:not([hidden])', {timeout: STEP_MS});
  await settled();
  // Watched through the close: a request whose answer the page left unread
  // is reported as aborted then.
  await page.close();
  watch.stop();
  print({event: 'management', url: systemStateUrl, project, services: services.length, sentEnded,
    problems: watch.problems.length + problems.length});
  return watch.problems.concat(problems);
}

async function check(context) {
  const definitions = projectDefinitions();
  const page = await context.newPage();
  const watch = watchProblems(page);
  await page.goto(url, {timeout: STEP_MS});
  await page.waitForSelector('#connection.online', {timeout: STEP_MS});
  const began = Date.now();
  print({event: 'online', url});

  const shipped = (await page.evaluate(() => window.tagDefinitions)) || {};
  const differing = [...new Set(Object.keys(shipped).concat(Object.keys(definitions)))].filter(
      (id) => JSON.stringify(shipped[id]) !== JSON.stringify(definitions[id]));
  print({event: 'definitions', differing: differing.length});
  if (differing.length > 0) {
    watch.problems.push({kind: 'definitions', text: `the screen's tag definitions differ from Tags.json: ${
      JSON.stringify(differing.slice(0, 5).map((id) => ({id, screen: shipped[id], project: definitions[id]})))}`});
  }

  watch.problems.push(...await choosePictures(page));
  await writeSpeed(page, '21');
  const answered = await writeTooLongText(page, definitions);
  watch.problems.push(...answered);
  watch.problems.push(...await writeTooLargeNumber(page));
  watch.problems.push(...await writeControllerTags(page, watch.refusals));
  watch.problems.push(...await raiseAndAcknowledgeAlert(page));
  await page.waitForFunction(() => Number(document.querySelector('#trend-chart').getAttribute('data-points')) >= 1,
      null, {timeout: STEP_MS});
  print({event: 'trend', points: Number(await page.getAttribute('#trend-chart', 'data-points'))});
  await checkRecipes(page, url, 0, print);
  await loadMissingRecipe(page);
  watch.problems.push(...await checkAcknowledgements(page));

  // The rest of the time the screen stands as a user leaves it; a session
  // that nothing keeps alive ends meanwhile, and its next request fails.
  const left = USE_MS - (Date.now() - began);
  if (left > 0) await page.waitForTimeout(left);
  // The device's values are there too (TankLevel is OK), so that the
  // decimals are compared on values a device gave as well.
  await page.waitForFunction(
      () => document.querySelector('#tag-2_6_0 td.state').textContent === 'OK', null, {timeout: STEP_MS});
  watch.stop();
  print({event: 'used', ms: Date.now() - began, problems: watch.problems.length});
  // The controller's tags show no value, only their state in words, after
  // the writes the drivers refused: the value a driver keeps meanwhile is
  // no reading.
  const controller = await controllerRows(page);
  print({event: 'controller', rows: controller});
  for (const row of controller) {
    if (row.value !== '' || row.state !== 'device not reached') {
      watch.problems.push({kind: 'controller', text: JSON.stringify(row)});
    }
  }

  fs.mkdirSync(path.dirname(screenshot), {recursive: true});
  await page.screenshot({path: screenshot, fullPage: true});
  print({event: 'screenshot', file: screenshot});
  const problems = watch.problems.concat(await checkDecimals(page, definitions));
  await page.close();

  problems.push(...await checkFavicons(context), ...await checkManagementPage(context));
  if (problems.length > 0) throw new Error(`${problems.length} problems: ${JSON.stringify(problems.slice(0, 10))}`);
}

runInBrowser('operator-first-use', check);
