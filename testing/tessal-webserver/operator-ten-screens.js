// Many example screens opened at once from one address (one PC's tabs, or
// every panel behind one reverse proxy), each registering many tags, in
// headless Chromium:
//
//   node operator-ten-screens.js URL SCREENS FIRST COUNT
//
// Opens SCREENS pages of the screen at once; each page's registration names,
// beside the screen's own tags, the tags 2_FIRST_0 ... 2_{FIRST+COUNT-1}_0
// (the body the page posts is widened on its way), and the pages' first
// registrations are sent together. Waits until every page
// has received a good value of each of them over its websocket and shows
// RecipeSpeed. A registration refused as busy (503) must be asked again by
// the page itself. Prints one JSON line per screen and one for all; exits 0
// when every screen got its values.
'use strict';
const {STEP_MS, print, runInBrowser} = require('../web/headless-browser');

const [url, screens, first, count] = [process.argv[2], ...process.argv.slice(3, 6).map(Number)];

const added = [];
for (let i = 0; i < count; ++i) added.push(`2_${first + i}_0`);
const wanted = new Set(added);

// The first registrations of all screens leave together, as those of tabs
// a browser restores at once: each screen's waits for the last one's.
let waiting = 0;
let releaseAll;
const allRegistering = new Promise((resolve) => { releaseAll = resolve; });

async function open(context, index) {
  const page = await context.newPage();
  const screen = {index, received: new Set(), registrations: 0, refused: 0, page};
  let first = true;
  await page.route('**/RegisterTags', async (route) => {
    const body = JSON.parse(route.request().postData());
    body.tagIds = body.tagIds.concat(added);
    if (first) {
      first = false;
      if (++waiting === screens) releaseAll();
      await allRegistering;
    }
    return route.continue({postData: JSON.stringify(body)});
  });
  page.on('response', (response) => {
    if (!response.url().endsWith('/RegisterTags')) return;
    ++screen.registrations;
    if (response.status() === 503) ++screen.refused;
  });
  page.on('websocket', (socket) => {
    socket.on('framereceived', (frame) => {
      if (typeof frame.payload !== 'string' || !frame.payload.includes('"tagUpdate"')) return;
      for (const value of JSON.parse(frame.payload).options.tagValues) {
        if (value.Error === 1 && wanted.has(value.UniqueId)) screen.received.add(value.UniqueId);
      }
    });
  });
  return screen;
}

runInBrowser('operator-ten-screens', async (context) => {
  const all = [];
  for (let i = 0; i < screens; ++i) all.push(await open(context, i));
  // At once, as a browser restores its tabs.
  const began = Date.now();
  await Promise.all(all.map((screen) => screen.page.goto(url, {timeout: STEP_MS})));
  const deadline = Date.now() + STEP_MS;
  for (const screen of all) {
    await screen.page.waitForFunction(
        () => document.querySelector('#tag-2_14_0 td.state').textContent === 'OK', null,
        {timeout: Math.max(deadline - Date.now(), 1)});
    while (screen.received.size < count && Date.now() < deadline) {
      await screen.page.waitForTimeout(100);
    }
    print({event: 'screen', index: screen.index, values: screen.received.size, registrations: screen.registrations,
      refused: screen.refused});
  }
  const complete = all.filter((screen) => screen.received.size === count).length;
  print({event: 'screens', screens, complete, refused: all.reduce((sum, screen) => sum + screen.refused, 0),
    ms: Date.now() - began});
  if (complete !== screens) throw new Error(`${screens - complete} screens without all their values`);
});
