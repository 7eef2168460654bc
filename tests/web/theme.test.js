'use strict';
// Appearance: the dark theme follows the system unless the learner chose one on this device;
// every text the main views, dialogs, the calendar and the account pages show keeps a contrast
// of at least 4.5:1 against what lies behind it, in both themes.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { suite, record } = require('./tools-helpers');
const { lowContrastText, DARK_GROUND_MAX } = require('./contrast');

const env = suite();
const NOW = new Date('2027-01-02T10:00:00');
const AA = 4.5;
// Screenshots of every view in both themes are saved here, for looking, not compared.
const SHOT_DIR = process.env.LANJIAN_SCREENSHOT_DIR || path.resolve(__dirname, '../../build/screenshots');

const study = record(0, 3, {
  days: { '2026-12-31': ['0-1', '0-2'], '2027-01-01': ['0-3'], '2027-01-02': ['0-4'] },
  bookmarks: { '0-3': true },
  highlights: { '0-3-0-0': true },
  syllables: {},
});
const FAKE_ACCOUNT = { id: 7, name: 'reader', token: 'x', base: 'https://127.0.0.1:9' };

const accountTab = (page) => page.click('nav button:nth-child(3)');
// Views of a signed-in learner, drawn from the page's own builders without a service.
const signIn = (page) => page.evaluate((account) => { session = { ...account, base: BASE }; }, FAKE_ACCOUNT);

// Each view: a short name for its screenshots, its name, the steps that open it from the study
// page, and the storage it needs.
const VIEWS = [
  ['study', 'study page with a marked sense, a bookmark, examples and the storage notice', async (page) => {
    await page.evaluate(() => { storageNotice.full = true; showStorageNotice(); });
    await page.waitForSelector('.study-examples:not([hidden])');
  }],
  ['review', 'review walk, meanings shown', async (page) => {
    await page.click('#review-due');
    await page.keyboard.press(' ');
  }],
  ['review-summary', 'review summary', async (page) => {
    await page.click('#review-due');
    for (let n = 0; n < 3; n++) {
      await page.keyboard.press(' ');
      await page.keyboard.press('2');
    }
  }],
  ['history', 'history calendar', (page) => page.click('nav button:nth-child(2)')],
  ['book-menu', 'book menu', (page) => page.click('.book-trigger')],
  ['picker', 'picker with a preview', async (page) => {
    await page.click('.pick');
    await page.fill('.picker-dialog input[type="search"]', 'ab'); // a search result opens a preview
    await page.click('.nums .strip button:nth-child(3)');
    await page.waitForSelector('.picker-dialog .detail:not([hidden])');
    await page.waitForSelector('.picker-dialog .preview-example:not([hidden])');
  }],
  ['ai-settings', 'AI settings', (page) => page.evaluate(() => showAiSettings())],
  ['credits', 'recording credits', async (page) => {
    await page.evaluate(() => showRecordingCredits());
    await page.fill('#credit-word', 'pencil');
  }],
  ['guest-hub', 'guest hub', accountTab, { studyMode: 'guest' }],
  ['sign-in', 'sign-in form', accountTab],
  ['pen-settings', 'pen settings', async (page) => {
    await accountTab(page);
    await page.click('#guest-settings');
  }, { studyMode: 'guest' }],
  ['import', 'import of a backup: summary and feedback', async (page) => {
    await accountTab(page);
    await page.click('#import-study');
    const backup = { ...study, versions: new Array(23).fill(0) };
    await page.setInputFiles('#backup-file', { name: 'b.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(backup)) });
    await page.click('#apply-backup');
  }, { studyMode: 'guest' }],
  ['guide', 'user guide', (page) => page.evaluate(() => showUserGuide())],
  ['ai-tab', 'AI tab with an answer', async (page) => {
    await page.click('nav button:nth-child(4)');
    await page.evaluate(() => {
      aiTab.result.hidden = false;
      renderAnswer(aiTab.result, '## 释义\n- **pencil** n. 铅笔\n- 用法：`a pencil`');
    });
    await page.fill('#ai-query', 'pencil');
  }],
  ['hub', 'signed-in hub', async (page) => {
    await signIn(page);
    await page.evaluate(() => accountView());
  }],
  ['chat', 'friends and chat', async (page) => {
    await signIn(page);
    await page.evaluate(() => {
      friendsView();
      const me = { id: session.id, name: session.name };
      page.querySelector('#people').innerHTML =
        personRow({ id: 8, name: 'friend', accepted: true, unread: 2 }, me) +
        personRow({ id: 9, name: 'asker', accepted: false, sender: 9 }, me) +
        personRow({ id: 10, name: 'asked', accepted: false, sender: me.id }, me);
      chatView({ id: 8, name: 'friend', accepted: true });
      page.querySelector('#messages').innerHTML =
        bubble({ sender: 8, body: '今天记了多少？', ts: Date.now() }, session) +
        bubble({ sender: session.id, body: '三十个', ts: Date.now() }, session);
    });
    await page.fill('#message', '好');
  }],
];

async function openView(theme, [, , steps, storage = {}], options = {}) {
  const items = { study, ...storage };
  if (theme) items.appearance = theme;
  const page = await env.open({ time: NOW, storage: items, ...options });
  await steps(page);
  await page.waitForTimeout(250); // transitions of surfaces settle
  return page;
}

for (const theme of ['light', 'dark']) {
  test('every text keeps 4.5:1 in the ' + theme + ' theme' + (theme === 'dark' ? ', on dark surfaces' : ''), async () => {
    const options = { minimum: AA, darkGround: theme === 'dark', darkMax: DARK_GROUND_MAX };
    // Each colour pair below the ratio, once, with the first view that shows it.
    const failures = new Map();
    fs.mkdirSync(SHOT_DIR, { recursive: true });
    for (const view of VIEWS) {
      const page = await openView(theme, view);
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
