// The example's operator screen as a new user meets it, in headless Chromium:
//
//   node operator-first-use.js SCREENSHOT_FILE TAGS_JSON OPERATOR_URL SYSTEM_STATE_URL
//
// Opens the screen and uses it for at least USE_MS: the trend picture, a
// write through the form, a recipe saved, loaded and deleted. Every console
// error, page error, failed request, answer of 400 or more and websocket
// that fails or closes meanwhile is a problem. Then saves a screenshot and
// compares each value the screen shows with its tag's "DecimalCount" in
// TAGS_JSON (the project's Tags.json), as are the screen's own definitions.
// Both servers must answer "/favicon.ico" with an icon, and the management
// page must open without a problem either. Prints one JSON line per step;
// exits 0 when there was no problem.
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
    definitions[`${digits[tag.Type]}_${tag.FileIndex}`] = definition;
  }
  return definitions;
}

// Everything a user would see go wrong on the page, from now on.
function watchProblems(page) {
  const problems = [];
  let watching = true;
  const problem = (what) => {
    if (!watching) return;
    problems.push(what);
    print({event: 'problem', ...what});
  };
  page.on('console', (message) => {
    if (message.type() === 'error') problem({kind: 'console', text: message.text()});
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
  return {problems, stop: () => { watching = false; }};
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

async function checkManagementPage(context) {
  const page = await context.newPage();
  const watch = watchProblems(page);
  await page.goto(systemStateUrl, {timeout: STEP_MS});
  await page.waitForFunction(() => document.querySelector('#version').textContent !== '', null, {timeout: STEP_MS});
  await page.waitForLoadState('networkidle', {timeout: STEP_MS});
  watch.stop();
  print({event: 'management', url: systemStateUrl, problems: watch.problems.length});
  await page.close();
  return watch.problems;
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

  await page.click('#pictures button[data-number="2"]');
  await writeSpeed(page, '21');
  await page.waitForFunction(() => Number(document.querySelector('#trend-chart').getAttribute('data-points')) >= 1,
      null, {timeout: STEP_MS});
  print({event: 'trend', points: Number(await page.getAttribute('#trend-chart', 'data-points'))});
  await checkRecipes(page, url, 0, print);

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

  fs.mkdirSync(path.dirname(screenshot), {recursive: true});
  await page.screenshot({path: screenshot, fullPage: true});
  print({event: 'screenshot', file: screenshot});
  const problems = watch.problems.concat(await checkDecimals(page, definitions));
  await page.close();

  problems.push(...await checkFavicons(context), ...await checkManagementPage(context));
  if (problems.length > 0) throw new Error(`${problems.length} problems: ${JSON.stringify(problems.slice(0, 10))}`);
}

runInBrowser('operator-first-use', check);
