// The recipe part of the example screen, driven on an open page: saves the
// current RecipeSpeed under a name, changes the tag through the write form,
// loads the recipe and waits for the old value to come back, then deletes
// the recipe. Each button's record route is taken from the request the
// browser sends. Used by operator-screen.js; prints one JSON line.
'use strict';

const {STEP_MS} = require('../web/headless-browser');

async function speedShown(page, expected) {
  await page.waitForFunction(
      ([text]) => document.querySelector('#tag-2_14_0 td.value').textContent === text, [expected],
      {timeout: STEP_MS});
}

async function gridHas(page, name, present) {
  await page.waitForFunction(
      ([wanted, shown]) => Array.from(document.querySelectorAll('#recipe-grid tbody tr'))
          .some((row) => row.cells[0].textContent === wanted) === shown,
      [name, present], {timeout: STEP_MS});
}

async function writeSpeed(page, value) {
  const option = await page.$eval('#write-tag', (select) =>
      Array.from(select.options).find((o) => o.textContent.startsWith('RecipeSpeed')).value);
  await page.selectOption('#write-tag', option);
  await page.fill('#write-value', value);
  await page.click('#write button[type=submit]');
  await speedShown(page, value);
}

// Clicks the button and gives the path of the record route it posted.
async function clickRoute(page, button) {
  const [request] = await Promise.all([
    page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname.endsWith('Record'),
        {timeout: STEP_MS}),
    page.click(button),
  ]);
  return new URL(request.url()).pathname;
}

async function checkRecipes(page, url, index, print) {
  const name = `Mix${index}`;
  const routes = {};
  const saved = (await page.textContent('#tag-2_14_0 td.value')).trim();
  await page.fill('#recipe-name', name);
  routes.save = await clickRoute(page, '#recipe-save');
  await gridHas(page, name, true);

  const changed = String(Number(saved) + 17);
  await writeSpeed(page, changed);
  await page.fill('#recipe-name', name);
  routes.load = await clickRoute(page, '#recipe-load');
  await speedShown(page, saved);
  const loaded = (await page.textContent('#tag-2_14_0 td.value')).trim();

  routes.delete = await clickRoute(page, '#recipe-delete');
  await gridHas(page, name, false);
  print({event: 'recipe', url, name, saved, changed, loaded, routes});
}

module.exports = {checkRecipes};
