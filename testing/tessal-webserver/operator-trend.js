// Drives the example project's trend in headless Chromium:
//
//   node operator-trend.js SCREENSHOT_FILE URL
//
// Opens the screen, writes two values of RecipeSpeed through the form,
// waits until the trend's reading of the data logger holds the last one,
// then until the trend draws at least two points as a line. Prints one JSON
// line per step; exits 0 when every step passed.
'use strict';
const fs = require('fs');
const path = require('path');
const {STEP_MS, print, runInBrowser} = require('../web/headless-browser');

const [screenshot, url] = process.argv.slice(2);

async function write(page, value) {
  const option = await page.$eval('#write-tag', (select) =>
      Array.from(select.options).find((o) => o.textContent.startsWith('RecipeSpeed')).value);
  await page.selectOption('#write-tag', option);
  await page.fill('#write-value', value);
  await page.click('#write button[type=submit]');
  await page.waitForFunction(
      (text) => document.querySelector('#tag-2_14_0 td.value').textContent === text, value, {timeout: STEP_MS});
}

async function check(context) {
  const page = await context.newPage();
  page.on('pageerror', (error) => print({event: 'pageerror', message: error.message}));
  await page.goto(url, {timeout: STEP_MS});
  await page.waitForSelector('#connection.online', {timeout: STEP_MS});
  print({event: 'online'});
  await write(page, '17');
  await write(page, '42');
  print({event: 'written'});
  // The trend reads the data logger every two seconds, and the logger stores
  // the value at its next scan: first the trend's own answer that holds the
  // last value written (the logger stored it), then its drawing. A run that
  // fails says which of the two never came, and what the answers held.
  let answered = null;
  try {
    await page.waitForResponse(async (response) => {
      if (!response.url().endsWith('/GetLoggerValues') || !response.ok()) return false;
      const body = await response.json().catch(() => null);
      const values = body && Array.isArray(body.d) ? body.d.map((point) => point.Value) : null;
      answered = values;
      return values !== null && values.includes(42);
    }, {timeout: STEP_MS});
  } catch (error) {
    print({event: 'trend-not-stored', answered});
    throw error;
  }
  print({event: 'stored', values: answered.length});
  // The answer is drawn as it arrives; a later one holds the same points.
  try {
    await page.waitForFunction(() => {
      const chart = document.querySelector('#trend-chart');
      const line = chart.querySelector('path');
      return Number(chart.getAttribute('data-points')) >= 2 && line && line.getAttribute('d').includes('V');
    }, null, {timeout: STEP_MS});
  } catch (error) {
    print({event: 'trend-missing', answered, points: await page.getAttribute('#trend-chart', 'data-points'),
      info: await page.textContent('#trend-info')});
    throw error;
  }
  const points = Number(await page.getAttribute('#trend-chart', 'data-points'));
  print({event: 'trend', points, info: (await page.textContent('#trend-info')).trim()});
  fs.mkdirSync(path.dirname(screenshot), {recursive: true});
  await page.screenshot({path: screenshot, fullPage: true});
  print({event: 'screenshot', file: screenshot});
  await page.close();
}

runInBrowser('operator-trend', check);
