// Logs in on the example project's operator screen in headless Chromium:
//
//   node operator-login.js URL NAME PASSWORD
//
// Opens the screen, waits until its websocket is online, logs in through the
// login box with the wrong password and then the right one, waits until the
// box shows the user's full name from the pushed current-user variable, and
// logs out again. Prints one JSON line per step; exits 0 when every step
// passed.
'use strict';
const {STEP_MS, print, runInBrowser} = require('../web/headless-browser');

const [url, name, password] = process.argv.slice(2);

async function currentUserIs(page, text) {
  await page.waitForFunction((expected) => document.querySelector('#current-user').textContent === expected, text,
      {timeout: STEP_MS});
}

async function logIn(page, secret) {
  await page.fill('#login-name', name);
  await page.fill('#login-password', secret);
  await page.click('#login-form button[type=submit]');
}

runInBrowser('operator-login', async (context) => {
  const page = await context.newPage();
  page.on('pageerror', (error) => print({event: 'pageerror', message: error.message}));
  await page.goto(url, {timeout: STEP_MS});
  await page.waitForSelector('#connection.online', {timeout: STEP_MS});
  await currentUserIs(page, 'nobody');
  print({event: 'online'});

  await logIn(page, password + '-wrong');
  await page.waitForFunction(() => document.querySelector('#login-result').textContent !== '', null,
      {timeout: STEP_MS});
  print({event: 'refused', result: await page.textContent('#login-result')});

  await logIn(page, password);
  await page.waitForFunction(() => document.querySelector('#current-user').textContent !== 'nobody', null,
      {timeout: STEP_MS});
  print({event: 'logged-in', user: await page.textContent('#current-user')});

  await page.click('#logout');
  await currentUserIs(page, 'nobody');
  print({event: 'logged-out'});
});
