// The scripts step of the operator screen's browser test: the example's
// cyclic task makes ScriptCycles tick, and the scripts box calls a script
// function with a text holding a quote, which the script writes to
// BatchName.
'use strict';

const {STEP_MS} = require('../web/headless-browser');

async function checkScripts(page, url, print) {
  const cell = '#tag-2_12_0 td.value';
  await page.waitForFunction((selector) => document.querySelector(selector).textContent !== '', cell,
      {timeout: STEP_MS});
  const first = (await page.textContent(cell)).trim();
  await page.waitForFunction(
      ([selector, text]) => document.querySelector(selector).textContent !== text, [cell, first],
      {timeout: STEP_MS});
  print({event: 'script-tick', url, uniqueId: '2_12_0', first, next: (await page.textContent(cell)).trim()});

  const typed = 'Batch "A"';
  await page.fill('#script-batch-name', typed);
  await page.click('#script-name-batch');
  await page.waitForFunction(
      (text) => document.querySelector('#tag-3_7_0 td.value').textContent === text, typed, {timeout: STEP_MS});
  print({event: 'script-call', url, uniqueId: '3_7_0', value: typed});
}

module.exports = {checkScripts};
