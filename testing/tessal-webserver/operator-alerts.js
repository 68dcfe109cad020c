// Drives the alert part of the example project's operator screen in
// headless Chromium:
//
//   node operator-alerts.js SCREENSHOT_FOLDER URL
//
// Opens the screen, waits until its alert part is online, raises the level
// alarm (definition 2001, "Acknowledgement") by writing LevelHistory[0]
// through the form, waits for its row in the alert list and for the message
// box; raises the second level alarm (2004, "Comment") and waits until the
// box counts two; acknowledges 2001 with its row's button, waits until the
// row is gone and the box shows 2004 alone; acknowledges with the box's
// button and waits until the box hides. Prints one JSON line per step
// ("box" and "hidden" with what the box holds); exits 0 when every step
// passed.
'use strict';
const fs = require('fs');
const path = require('path');
const {STEP_MS, print, runInBrowser} = require('../web/headless-browser');

const [folder, url] = process.argv.slice(2);
const ROW = '#alert-list tbody tr[data-number="2001"]';
const COMMENTED = '#alert-list tbody tr[data-number="2004"]';

// The box as the page shows it: hidden or not, and what it holds.
function boxOf(page) {
  return page.evaluate(() => ({
    hidden: document.getElementById('message-box').hidden,
    text: document.getElementById('message-box-text').textContent,
    time: document.getElementById('message-box-time').textContent,
    count: document.getElementById('message-box-count').textContent,
  }));
}

async function write(page, tag, value) {
  const option = await page.$eval('#write-tag', (select, name) =>
      Array.from(select.options).find((o) => o.textContent === name).value, tag);
  await page.selectOption('#write-tag', option);
  await page.fill('#write-value', value);
  await page.click('#write button[type=submit]');
}

async function raiseAndAcknowledge(context) {
  const page = await context.newPage();
  page.on('pageerror', (error) => print({event: 'pageerror', message: error.message}));
  await page.goto(url, {timeout: STEP_MS});
  await page.waitForSelector('#alerts.online', {timeout: STEP_MS});
  print({event: 'online'});

  await write(page, 'LevelHistory [0]', '95');
  await page.waitForSelector(ROW, {timeout: STEP_MS});
  print({event: 'listed', text: (await page.textContent(`${ROW} td:nth-child(4)`)).trim()});
  await page.waitForSelector('#message-box:not([hidden])', {timeout: STEP_MS});
  print({event: 'box', ...await boxOf(page)});
  await page.screenshot({path: path.join(folder, 'operator-alerts.png'), fullPage: true});

  // A second alert: the box counts both.
  await write(page, 'LevelHistory [1]', '95');
  await page.waitForSelector(COMMENTED, {timeout: STEP_MS});
  await page.waitForFunction(() => document.getElementById('message-box-count').textContent === '2',
      null, {timeout: STEP_MS});
  print({event: 'box', ...await boxOf(page)});

  // The row's button ends 2001; the box goes on with 2004.
  await page.click(`${ROW} button.acknowledge`);
  await page.waitForSelector(ROW, {state: 'detached', timeout: STEP_MS});
  print({event: 'ended'});
  await page.waitForFunction(() => document.getElementById('message-box-count').textContent === '1',
      null, {timeout: STEP_MS});
  print({event: 'box', ...await boxOf(page)});

  // The box's button acknowledges what it counts: 2004 then waits for its
  // comment in the list, and the box has nothing left to show.
  await page.click('#message-box-acknowledge');
  await page.waitForSelector('#message-box', {state: 'hidden', timeout: STEP_MS});
  await page.waitForSelector(`${COMMENTED} button.comment`, {timeout: STEP_MS});
  print({event: 'hidden', ...await boxOf(page)});
  await page.close();
}

fs.mkdirSync(folder, {recursive: true});
runInBrowser('operator-alerts', raiseAndAcknowledge);
