'use strict';
// Appearance: the dark theme follows the system unless the learner chose one on this device;
// every text the main views, dialogs, the calendar and the account pages show keeps a contrast
// of at least 4.5:1 against what lies behind it, in both themes.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { suite } = require('./tools-helpers');
const { lowContrastText, DARK_GROUND_MAX } = require('./contrast');
const { VIEWS, openView, accountTab } = require('./views');

const env = suite();
const AA = 4.5;
// Screenshots of every view in both themes are saved here, for looking, not compared.
const SHOT_DIR = process.env.LANJIAN_SCREENSHOT_DIR || path.resolve(__dirname, '../../build/screenshots');

for (const theme of ['light', 'dark']) {
  test('every text keeps 4.5:1 in the ' + theme + ' theme' + (theme === 'dark' ? ', on dark surfaces' : ''), async () => {
    const options = { minimum: AA, darkGround: theme === 'dark', darkMax: DARK_GROUND_MAX };
    // Each colour pair below the ratio, once, with the first view that shows it.
    const failures = new Map();
    fs.mkdirSync(SHOT_DIR, { recursive: true });
    for (const view of VIEWS) {
      const page = await openView(env, theme, view);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
      await page.screenshot({ path: path.join(SHOT_DIR, 'theme-' + theme + '-' + view[0] + '.png') });
      for (const low of await page.evaluate(lowContrastText, options)) {
        if (!failures.has(low.pair)) failures.set(low.pair, { view: view[1], ...low });
      }
      assert.deepEqual(page.errors.map(String), [], view[1]);
      await page.close();
    }
    assert.deepEqual(Array.from(failures.values()), []);
  });
}

test('the theme follows the system until the learner chooses one on this device', async () => {
  // The real clock: the engine tells the page of a changed colour scheme when it next draws.
  const page = await env.open({ storage: { studyMode: 'guest' } });
  // The theme once it is `want`, or what it is after a wait.
  const theme = async (want) => {
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, want, { timeout: 3000 }).catch(() => {});
    return page.evaluate(() => document.documentElement.dataset.theme);
  };
  const pressed = () => page.$$eval('.appearance-choices button',
    (bs) => bs.filter((b) => b.getAttribute('aria-pressed') === 'true').map((b) => b.textContent));
  await page.emulateMedia({ colorScheme: 'light' });
  assert.equal(await theme('light'), 'light');
  await page.emulateMedia({ colorScheme: 'dark' });
  assert.equal(await theme('dark'), 'dark');

  await accountTab(page);
  assert.equal(await page.textContent('.appearance'), '外观跟随系统浅色深色');
  assert.deepEqual(await pressed(), ['跟随系统']);
  await page.click('.appearance-choices button:has-text("浅色")');
  assert.equal(await theme('light'), 'light');
  assert.deepEqual(await pressed(), ['浅色']);
  assert.equal(await page.evaluate(() => localStorage.getItem('appearance')), 'light');

  await page.reload();
  await page.waitForSelector('main.study-page');
  assert.equal(await theme('light'), 'light', 'the choice outlives a reload against a dark system');
  await accountTab(page);
  await page.click('.appearance-choices button:has-text("跟随系统")');
  assert.equal(await theme('dark'), 'dark');
  assert.equal(await page.evaluate(() => localStorage.getItem('appearance')), null);
  await page.emulateMedia({ colorScheme: 'light' });
  assert.equal(await theme('light'), 'light');
});
