'use strict';
// Every view the page shows, each opened from the study page the way a learner gets there, for the
// tests that look at all of them (contrast in both themes, accessibility). Signed-in views are
// drawn from the page's own builders without a service.

const { record } = require('./tools-helpers');

const NOW = new Date('2027-01-02T10:00:00');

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
  ['hub', 'signed-in hub with the pointer to the guest record', async (page) => {
    await signIn(page);
    await page.evaluate(() => {
      state = loadStudy(); // the account's own record, which lacks the guest's words
      guestHint.pending = true;
      accountView();
    });
  }],
  ['profile', 'account settings, renaming', async (page) => {
    await signIn(page);
    await page.evaluate(() => profileView(false));
  }],
  ['friends', 'friends list with requests both ways', async (page) => {
    await signIn(page);
    await page.evaluate(() => {
      friendsView();
      const me = { id: session.id, name: session.name };
      page.querySelector('#people').innerHTML =
        personRow({ id: 8, name: 'friend', accepted: true, unread: 0 }, me) +
        personRow({ id: 9, name: 'asker', accepted: false, sender: 9 }, me) +
        personRow({ id: 10, name: 'asked', accepted: false, sender: me.id }, me);
    });
  }],
  ['restore', 'guest restore', async (page) => {
    await signIn(page);
    await page.evaluate(() => restoreGuestView());
  }],
  ['recover', 'syllable recovery with a lookup', async (page) => {
    await accountTab(page);
    await page.click('#recover-syllables');
    await page.fill('#recovery-word', 'pencil');
  }, { studyMode: 'guest', study: { ...study, syllables: { pencil: [3] } } }],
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

async function openView(env, theme, [, , steps, storage = {}], options = {}) {
  const items = { study, ...storage };
  if (theme) items.appearance = theme;
  const page = await env.open({ time: NOW, storage: items, ...options });
  await steps(page);
  await page.waitForTimeout(250); // transitions of surfaces settle
  return page;
}

module.exports = { VIEWS, openView, accountTab };
