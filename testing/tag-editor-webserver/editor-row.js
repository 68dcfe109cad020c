// Opens the tag editor's page in headless Chromium and reports what the row
// of one tag shows:
//
//   node editor-row.js URL TAG_ID
//
// Prints {"event":"live"} once the page follows the live feed, then one line
// {"event":"row","value":...,"state":...,"bad":...} with the row's value and
// state cells and whether it is marked, at first and after every change.
// Runs until SIGTERM (at most 120 s), then closes the browser.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const {chromium} = require('playwright-core');

const [url, tagId] = process.argv.slice(2);
const print = (event) => process.stdout.write(JSON.stringify(event) + '\n');
const STEP_MS = 15000;

(async () => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'editor-row-'));
  let context;
  let failed = false;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });
    const page = await context.newPage();
    page.on('pageerror', (error) => print({event: 'pageerror', message: error.message}));
    await page.exposeFunction('reportRow', (value, state, bad) => print({event: 'row', value, state, bad}));
    await page.goto(url, {timeout: STEP_MS});
    await page.waitForFunction(() => document.getElementById('status').textContent === 'live', null,
        {timeout: STEP_MS});
    print({event: 'live'});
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
      setTimeout(resolve, 120000);
    });
  } catch (error) {
    print({event: 'failed', message: String(error && error.message || error)});
    failed = true;
  } finally {
    if (context) await context.close();
    fs.rmSync(profile, {recursive: true, force: true});
  }
  process.exit(failed ? 1 : 0);
})();
