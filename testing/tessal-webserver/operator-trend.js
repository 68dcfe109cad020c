// Drives the example project's trend in headless Chromium:
//
//   node operator-trend.js SCREENSHOT_FILE URL
//
// Opens the screen, writes two values of RecipeSpeed through the form and
// waits until the trend, read back from the data logger, draws at least two
// points as a line. Prints one JSON line per step; exits 0 when every step
// passed.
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
  try {
    await page.waitForFunction(() => {
      const chart = document.querySelector('#trend-chart');
      const line = chart.querySelector('path');
      return Number(chart.getAttribute('data-points')) >= 2 && line && line.getAttribute('d').includes('V');
    }, null, {timeout: STEP_MS});
  } catch (error) {
    // What the trend showed when it ran out of time.
    print({event: 'trend-missing', points: await page.getAttribute('#trend-chart', 'data-points'),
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
