// The controller box of the example's operator screen: its rows (the IEC
// runtime's and the PLC's variables) stand in their own table, and the write
// form offers them. No runtime answers in the tests, so no value is awaited.
'use strict';

const {STEP_MS} = require('../web/headless-browser');
const ROWS = ['1_15_0', '2_18_0', '2_19_0'];

async function checkController(page, url, print) {
  for (const id of ROWS) {
    await page.waitForSelector(`#controller-values tbody #tag-${id}`, {state: 'attached', timeout: STEP_MS});
  }
  const offered = await page.$eval('#write-tag', (select) =>
      Array.from(select.options).map((o) => o.textContent).filter((text) => /IEC runtime|PLC/.test(text)));
  if (offered.length !== ROWS.length) throw new Error(`controller tags offered for writing: ${offered}`);
  print({event: 'controller', url, rows: ROWS.length});
}

module.exports = {checkController};
