// Drives the tag editor's page in headless Chromium:
//
//   node editor-page.js URL MOVING_TAG_ID WRITE_TAG_ID VALUE
//
// Opens the page, waits until it follows the live feed, waits until the
// moving tag (a device value) shows a value and then a different one, writes
// VALUE to the write tag through the page's form and waits until the feed
// brings it back. Prints one JSON line per step; exits 0 when every step
// passed.
//
//   node editor-page.js URL --row TAG_ID
//
// Opens the page and, once it follows the live feed, reports what the row of
// the tag shows: one line {"event":"row","value":...,"state":...,"bad":...}
// at first and after every change, until SIGTERM (at most 600 s).
'use strict';
const {STEP_MS, print, runInBrowser} = require('../web/headless-browser');

const [url, ...rest] = process.argv.slice(2);

const valueOf = (page, id) => page.$eval(`tr[data-id="${id}"] td.value`, (cell) => cell.textContent);

async function moveAndWrite(page, movingId, writeId, value) {
  await page.waitForFunction((id) => {
    const cell = document.querySelector(`tr[data-id="${id}"] td.value`);
    return cell && cell.textContent !== '';
  }, movingId, {timeout: STEP_MS});
  const first = await valueOf(page, movingId);
  await page.waitForFunction(([id, text]) =>
    document.querySelector(`tr[data-id="${id}"] td.value`).textContent !== text, [movingId, first],
  {timeout: STEP_MS});
  print({event: 'moved', first, next: await valueOf(page, movingId)});

  await page.fill(`tr[data-id="${writeId}"] input.write-value`, value);
  await page.click(`tr[data-id="${writeId}"] button.write`);
  await page.waitForFunction(([id, text]) =>
    document.querySelector(`tr[data-id="${id}"] td.value`).textContent === text, [writeId, value],
  {timeout: STEP_MS});
  print({event: 'written', value: await valueOf(page, writeId)});
}

async function reportRow(page, tagId) {
  await page.waitForSelector(`tr[data-id="${tagId}"]`, {timeout: STEP_MS});
  await page.evaluate((id) => {
    const row = document.querySelector(`tr[data-id="${id}"]`);
    const report = () => window.reportRow(row.querySelector('td.value').textContent,
        row.querySelector('td.state').textContent, row.classList.contains('bad'));
    new MutationObserver(report).observe(row, {subtree: true, childList: true, characterData: true,
      attributes: true});
    report();
  }, tagId);
  await new Promise((resolve) => {
    process.on('SIGTERM', resolve);
    setTimeout(resolve, 600000);
  });
}

runInBrowser('editor-page', async (context) => {
  const page = await context.newPage();
  page.on('pageerror', (error) => print({event: 'pageerror', message: error.message}));
  await page.exposeFunction('reportRow', (value, state, bad) => print({event: 'row', value, state, bad}));
  await page.goto(url, {timeout: STEP_MS});
  await page.waitForFunction(() => document.getElementById('status').textContent === 'live', null,
      {timeout: STEP_MS});
  print({event: 'live'});
  if (rest[0] === '--row') await reportRow(page, rest[1]);
  else await moveAndWrite(page, ...rest);
});
