// Drives the alert part of the example project's operator screen in
// headless Chromium:
//
//   node operator-alerts.js SCREENSHOT_FOLDER URL
//
// Opens the screen, waits until its alert part is online, raises the level
// alarm (definition 2001, "Acknowledgement") by writing LevelHistory[0]
// through the form, waits for its row in the alert list and for the message
// box, acknowledges it with the row's button and waits until the row is
// gone. Prints one JSON line per step; exits 0 when every step passed.
'use strict';
const fs = require('fs');
const path = require('path');
const {STEP_MS, print, runInBrowser} = require('../web/headless-browser');

const [folder, url] = process.argv.slice(2);
const ROW = '#alert-list tbody tr[data-number="2001"]';

async function raiseAndAcknowledge(context) {
  const page = await context.newPage();
  page.on('pageerror', (error) => print({event: 'pageerror', message: error.message}));
  await page.goto(url, {timeout: STEP_MS});
  await page.waitForSelector('#alerts.online', {timeout: STEP_MS});
  print({event: 'online'});

  const option = await page.$eval('#write-tag', (select) =>
      Array.from(select.options).find((o) => o.textContent === 'LevelHistory [0]').value);
  await page.selectOption('#write-tag', option);
  await page.fill('#write-value', '95');
  await page.click('#write button[type=submit]');
  await page.waitForSelector(ROW, {timeout: STEP_MS});
  print({event: 'listed', text: (await page.textContent(`${ROW} td:nth-child(4)`)).trim()});
  await page.waitForSelector('#message-box:not([hidden])', {timeout: STEP_MS});
  print({event: 'box', text: (await page.textContent('#message-box-text')).trim()});
  await page.screenshot({path: path.join(folder, 'operator-alerts.png'), fullPage: true});

  await page.click(`${ROW} button.acknowledge`);
  await page.waitForSelector(ROW, {state: 'detached', timeout: STEP_MS});
  print({event: 'ended'});
  await page.close();
}

fs.mkdirSync(folder, {recursive: true});
runInBrowser('operator-alerts', raiseAndAcknowledge);
