// Drives the example project's operator screen in headless Chromium:
//
//   node operator-screen.js SCREENSHOT_FOLDER URL...
//
// For each URL: opens the screen, waits until its websocket is online and
// an internal tag (RecipeSpeed) shows its value, waits until a Modbus tag
// (TankLevel, from the example's simulated device) is OK and its value
// changes, writes a new value through the form, waits for the pushed value
// and saves a screenshot. Prints one JSON line per step; exits 0 when every
// step passed.
'use strict';
const fs = require('fs');
const path = require('path');
const {STEP_MS, print, runInBrowser} = require('../web/headless-browser');
const {checkScripts} = require('./operator-scripts');

const [folder, ...urls] = process.argv.slice(2);

async function valueOf(page, uniqueId) {
  return (await page.textContent(`#tag-${uniqueId} td.value`)).trim();
}

async function waitForValue(page, uniqueId, expected) {
  await page.waitForFunction(
      ([id, text]) => document.querySelector(`#tag-${id} td.value`).textContent === text,
      [uniqueId, expected], {timeout: STEP_MS});
}

async function check(context, url, index) {
  const page = await context.newPage();
  page.on('pageerror', (error) => print({event: 'pageerror', url, message: error.message}));
  // The first screen's first registration is refused as a busy server
  // refuses it (503): the screen must ask again and still show its values.
  let refused = 0;
  if (index === 0) {
    await page.route('**/RegisterTags', (route) => {
      if (refused++ === 0) return route.fulfill({status: 503, body: ''});
      return route.continue();
    });
  }
  await page.goto(url, {timeout: STEP_MS});
  await page.waitForSelector('#connection.online', {timeout: STEP_MS});
  print({event: 'online', url});
  await page.waitForFunction(
      () => document.querySelector('#tag-2_14_0 td.state').textContent === 'OK', null, {timeout: STEP_MS});
  print({event: 'value', url, uniqueId: '2_14_0', value: await valueOf(page, '2_14_0'), refusedRegistrations: refused > 0 ? 1 : 0});

  // The device's level moves all the time: a second value must follow.
  await page.waitForFunction(
      () => document.querySelector('#tag-2_6_0 td.state').textContent === 'OK', null, {timeout: STEP_MS});
  const first = await valueOf(page, '2_6_0');
  await page.waitForFunction(
      ([text]) => {
        const row = document.querySelector('#tag-2_6_0');
        return row.querySelector('td.state').textContent === 'OK' &&
            row.querySelector('td.value').textContent !== text;
      },
      [first], {timeout: STEP_MS});
  print({event: 'modbus', url, uniqueId: '2_6_0', state: 'OK', first, next: await valueOf(page, '2_6_0')});

  const written = String(1300 + index);
  const option = await page.$eval('#write-tag', (select) =>
      Array.from(select.options).find((o) => o.textContent.startsWith('RecipeSpeed')).value);
  await page.selectOption('#write-tag', option);
  await page.fill('#write-value', written);
  await page.click('#write button[type=submit]');
  await waitForValue(page, '2_14_0', written);
  print({event: 'pushed', url, uniqueId: '2_14_0', value: await valueOf(page, '2_14_0')});
  await require('./recipe-screen').checkRecipes(page, url, index, print);

  await checkScripts(page, url, print);
  await require('./operator-controller').checkController(page, url, print);

  const file = path.join(folder, `operator-screen-${new URL(url).protocol.replace(':', '')}.png`);
  await page.screenshot({path: file, fullPage: true});
  print({event: 'screenshot', url, file});
  await page.close();
}

fs.mkdirSync(folder, {recursive: true});
runInBrowser('operator-screen', async (context) => {
  for (let i = 0; i < urls.length; ++i) await check(context, urls[i], i);
}, {ignoreHTTPSErrors: true});
