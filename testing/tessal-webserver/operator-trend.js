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
const os = require('os');
const path = require('path');
const {chromium} = require('playwright-core');

const [screenshot, url] = process.argv.slice(2);
const print = (event) => process.stdout.write(JSON.stringify(event) + '\n');
const STEP_MS = 15000;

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
  await page.waitForFunction(() => {
    const chart = document.querySelector('#trend-chart');
    const line = chart.querySelector('path');
    return Number(chart.getAttribute('data-points')) >= 2 && line && line.getAttribute('d').includes('V');
  }, null, {timeout: STEP_MS});
  const points = Number(await page.getAttribute('#trend-chart', 'data-points'));
  print({event: 'trend', points, info: (await page.textContent('#trend-info')).trim()});
  fs.mkdirSync(path.dirname(screenshot), {recursive: true});
  await page.screenshot({path: screenshot, fullPage: true});
  print({event: 'screenshot', file: screenshot});
  await page.close();
}

(async () => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'operator-trend-'));
  let context;
  let failed = false;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    await check(context);
  } catch (error) {
    print({event: 'failed', message: String(error && error.message || error)});
    failed = true;
  } finally {
    if (context) await context.close();
    fs.rmSync(profile, {recursive: true, force: true});
  }
  process.exit(failed ? 1 : 0);
})();
