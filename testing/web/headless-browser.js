// What the browser tests' scripts share: headless Chromium started with a
// profile of its own, one JSON line per step on standard output, and the
// limit of a step.
//
//   const {STEP_MS, print, runInBrowser} = require('../web/headless-browser');
//   runInBrowser('operator-trend', async (context) => { ... });
//
// runInBrowser starts Chromium, runs the check with its context, prints
// {"event":"failed","message":...} when the check throws, closes Chromium,
// removes the profile and ends the process: 0 when the check passed.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const {chromium} = require('playwright-core');

// Each step waits for a condition; the limit only ends a run that fails.
// At load 70 on 8 cores Chromium took over 15 s for one click's request,
// and a step that waits for the server's own turns (a trend that polls,
// a logger that commits) waits for those besides.
const STEP_MS = 120000;

const print = (event) => process.stdout.write(JSON.stringify(event) + '\n');

// Without the background-networking flags Chromium's own connections are
// refused by the machine's closed network, many at a time.
const ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

async function runInBrowser(name, check, {ignoreHTTPSErrors = false} = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), name + '-'));
  let context;
  let failed = false;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      timeout: STEP_MS,
      ignoreHTTPSErrors,
      args: ARGS,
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
}

module.exports = {STEP_MS, print, runInBrowser};
