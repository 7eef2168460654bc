'use strict';
// Study sync between two devices (two browser contexts) on one account of the real service.

const test = require('node:test');
const assert = require('node:assert/strict');
const { useCloud, signIn } = require('./cloud.js');

const ADMIN = 'sync.admin';
const { env, cloud } = useCloud({ admin: ADMIN });
const BOOKS = 23;
let names = 0;
const freshAccount = () => cloud.register('sync.' + (++names));

const accountTab = (page) => page.click('nav button:nth-child(3)');
const status = (page) => page.$eval('.sync-status', (el) => el.textContent);
const waitStatus = (page, start) =>
  page.waitForFunction((s) => document.querySelector('.sync-status')?.textContent.startsWith(s), start);
// Runs one sync on the page and waits until its answer has been handled.
const syncNow = (page) => page.evaluate(async () => {
  await syncStudy();
  while (syncing) await new Promise((r) => setTimeout(r, 20));
});
// Waits until no sync is pending or running and the last one succeeded.
const settled = (page) => page.waitForFunction(() => !pendingSync && !syncing && syncStatus.startsWith('已同步'));
const mark = (page) => page.evaluate(() => { page.firstElementChild.dataset.drawn = 'before'; });
const redrawn = (page) => page.evaluate(() => page.firstElementChild.dataset.drawn !== 'before');

async function twoDevices(t) {
  const account = await freshAccount();
  const a = await env.open();
  const b = await env.open();
  t.after(async () => { await a.close(); await b.close(); });
  await signIn(a, account);
  await signIn(b, account);
  return { account, a, b };
}

test('a remembered word reaches the other device only after its undo window closed', async (t) => {
  const { a, b } = await twoDevices(t);
  await b.click('nav button:nth-child(2)');          // the calendar
  await a.click('#study-tab');
  await a.click('#remember');
  const word = await a.evaluate(() => state.days[dateKey()][0]);
  await a.waitForFunction(() => !syncing && syncStatus === '待撤销期结束后自动同步');
  assert.equal(cloud.count('/api/sync') > 0, true);

  await syncNow(b);
  assert.equal(await b.evaluate(() => (state.days[dateKey()] || []).length), 0);
  await mark(b);
  await syncNow(b);
  assert.equal(await redrawn(b), false, 'an answer that changes nothing draws nothing');

  // The window closes, the pruning save syncs the word; the hub then reads "已同步".
  await a.waitForFunction(() => syncStatus.startsWith('已同步 · '), null, { timeout: 15000 });
  await accountTab(a);
  assert.match(await status(a), /^已同步 · \d/);

  await syncNow(b);
  assert.deepEqual(await b.evaluate(() => state.days[dateKey()]), [word]);
  assert.equal(await redrawn(b), true);
  assert.equal(await b.$eval('.day.today span', (el) => el.textContent), '1词');
  await b.click('#study-tab');
  assert.match(await b.textContent('#today-count'), /^今日已记 1 词/);
  assert.deepEqual([...a.errors, ...b.errors], []);
});

test('positions are adopted by version: the newer wins and becomes the current book', async (t) => {
  const { account, a, b } = await twoDevices(t);
  await a.evaluate(() => { state.pos[5] = 7; save(); });
  await settled(a);
  await b.click('#study-tab');
  await mark(b);
  await syncNow(b);
  const got = await b.evaluate(() => ({ book: state.book, pos: state.pos[5], version: state.versions[5] }));
  const sent = await a.evaluate(() => state.versions[5]);
  assert.deepEqual(got, { book: 5, pos: 7, version: sent });
  assert.equal(await redrawn(b), true);
  assert.equal(await b.textContent('.book-trigger span'), await b.evaluate(() => bookNames[5]));

  // Positions the answer carries that must not be taken: an equal version, and an index
  // beyond the end of its book with a newer version.
  const v = sent + 1000;
  const positions = Array.from({ length: BOOKS }, () => [0, 0]);
  positions[2] = [9, v];
  positions[0] = [4544, v + 5];                        // book 0 has 4544 entries
  const pushed = await cloud.call('/api/sync', { days: {}, positions }, account.token);
  assert.equal(pushed.status, 200);
  await b.evaluate((version) => { state.pos[2] = 1; state.versions[2] = version; }, v);
  await syncNow(b);
  const after = await b.evaluate(() => ({ book: state.book, pos2: state.pos[2], pos0: state.pos[0] }));
  assert.deepEqual(after, { book: 5, pos2: 1, pos0: 0 });
  assert.deepEqual(b.errors, []);
});

test('syncs asked for while one runs fold into exactly one more request', async (t) => {
  const { a } = await twoDevices(t);
  await settled(a);
  let release;
  const held = new Promise((r) => { release = r; });
  let seen = 0;
  await a.route('**/api/sync', async (route) => {
    seen += 1;
    if (seen === 1) await held;
    await route.continue();
  });
  const before = cloud.count('/api/sync');
  await a.evaluate(() => { syncStudy(); syncStudy(); syncStudy(); syncStudy(); });
  assert.equal(await status(a), '正在同步…');
  release();
  await a.waitForFunction(() => !syncing && !pendingSync && syncStatus.startsWith('已同步'));
  await a.waitForTimeout(900);
  assert.equal(seen, 2);
  assert.equal(cloud.count('/api/sync') - before, 2);
});

test('a refused token signs the page out with the service\'s reason', async (t) => {
  const admin = await cloud.register(ADMIN);
  const cases = [
    ['the token logged out on another device holding the same session', async (a) => {
      const other = await env.open({ storage: { cloudSession: await a.evaluate(() => localStorage.getItem('cloudSession')) } });
      t.after(() => other.close());
      await accountTab(other);
      await other.click('#logout');
      await other.waitForSelector('#auth-form');
    }, '登录已失效，请重新登录'],
    ['the account disabled by the administrator', async (a, account) => {
      const done = await cloud.call('/api/admin/status', { id: account.id, disabled: true }, admin.token);
      assert.equal(done.status, 200);
    }, '该账号已停用，请联系管理员'],
  ];
  for (const [name, refuse, shown] of cases) {
    const { a, account } = await twoDevices(t);
    await refuse(a, account);
    await a.click('#sync-now');
    await a.waitForSelector('#auth-form');
    assert.equal(await status(a), shown, name);
    assert.equal(await a.evaluate(() => [session, localStorage.getItem('cloudSession'), studyKey()]).then(JSON.stringify),
                 JSON.stringify([null, null, 'study']), name);
  }
});

test('a sync that fails keeps the record and says so', async (t) => {
  const { a } = await twoDevices(t);
  await settled(a);
  const before = await a.evaluate(() => localStorage.getItem(studyKey()));
  await cloud.stop();
  t.after(() => cloud.child || cloud.start());
  await a.click('#sync-now');
  await waitStatus(a, '无法连接');
  assert.equal(await status(a), '无法连接服务器，请检查 HTTPS 地址或网络。本机记录已保留。');
  assert.equal(await a.evaluate(() => localStorage.getItem(studyKey())), before);
  assert.notEqual(await a.evaluate(() => session), null);
  await cloud.start();
});

test('an answer for an account no longer signed in is dropped; an open dialog holds back the redraw', async (t) => {
  const { a, b } = await twoDevices(t);
  await settled(a);
  await settled(b);
  let release;
  const held = new Promise((r) => { release = r; });
  await b.route('**/api/sync', async (route) => { await held; await route.continue(); });
  await a.evaluate(() => { state.pos[7] = 3; save(); });
  await settled(a);

  // B signs out while its sync waits: the answer touches neither the guest record nor the status.
  await accountTab(b);
  await b.click('#sync-now');
  await b.click('#logout');
  await b.waitForSelector('#auth-form');
  const guest = await b.evaluate(() => [JSON.stringify(state), localStorage.getItem('study')]);
  const shown = await status(b);
  const answered = b.waitForResponse('**/api/sync');
  release();
  await answered;
  await b.waitForFunction(() => !syncing);
  assert.deepEqual(await b.evaluate(() => [JSON.stringify(state), localStorage.getItem('study')]), guest);
  assert.equal(await status(b), shown);
  await b.unroute('**/api/sync');

  // A device with the picker open stores what the sync brought but does not draw it yet.
  const c = await env.open({ storage: { cloudSession: await a.evaluate(() => localStorage.getItem('cloudSession')) } });
  t.after(() => c.close());
  await c.waitForFunction(() => !syncing);
  await a.evaluate(() => { state.pos[8] = 4; save(); });
  await settled(a);
  await c.click('.pick');
  await c.waitForSelector('dialog[open]');
  await mark(c);
  await syncNow(c);
  assert.equal(await c.evaluate(() => JSON.parse(localStorage.getItem(studyKey())).pos[8]), 4);
  assert.equal(await redrawn(c), false);
});

test('a sync takes over the account\'s new name', async (t) => {
  const { account, a } = await twoDevices(t);
  await settled(a);
  await accountTab(a);
  const renamed = account.name + '.new';
  const answer = await cloud.call('/api/profile', { password: account.password, name: renamed }, account.token);
  assert.equal(answer.status, 200);
  await a.click('#sync-now');
  await a.waitForFunction((n) => document.getElementById('account-name').textContent === n, renamed);
  assert.equal(await a.evaluate(() => JSON.parse(localStorage.getItem('cloudSession')).name), renamed);
});

test('review cards reach the other device; per word the later review wins on both', async (t) => {
  const { a, b } = await twoDevices(t);
  const seed = (page) => page.evaluate(() => {
    state.days[dateAfter(dateKey(), -3)] = ['0-3', '0-4'];
    save();
  });
  const grade = (page, key, remembered) => page.evaluate(({ key, remembered }) => {
    recordReview(dueReviews('9999-12-31').find((x) => x.key === key), remembered);
  }, { key, remembered });
  const cards = (page) => page.evaluate(() => state.reviews || {});
  await seed(a);
  await seed(b);
  await grade(a, '0-3', true);
  await grade(a, '0-4', true);
  // A card under a key that names no entry (from an old backup) stays here and stops no sync.
  await a.evaluate(() => { state.reviews['x-1'] = { ...state.reviews['0-3'] }; });
  await syncNow(a);
  assert.match(await a.evaluate(() => syncStatus), /^已同步/);
  await a.evaluate(() => { delete state.reviews['x-1']; });
  await syncNow(b);
  assert.deepEqual(await cards(b), await cards(a));

  // B reviews 0-4 again after A did; A, meanwhile, keeps its older card of 0-4 and reviews 0-3.
  await grade(b, '0-4', false);
  await grade(a, '0-3', false);
  const [fromA, fromB] = [await cards(a), await cards(b)];
  await syncNow(b);
  await syncNow(a);
  await syncNow(b);
  const [endA, endB] = [await cards(a), await cards(b)];
  assert.deepEqual(endA, endB);
  assert.deepEqual(endA['0-3'], fromA['0-3']);
  assert.deepEqual(endA['0-4'], fromB['0-4']);
  assert.equal(endA['0-4'].lapses, 1);
  // The walk on both devices now starts from the same due list.
  assert.deepEqual(await a.evaluate(() => dueReviews('9999-12-31')), await b.evaluate(() => dueReviews('9999-12-31')));
  assert.deepEqual(a.errors, []);
  assert.deepEqual(b.errors, []);
});

test('times read on the 24-hour clock, whatever the locale: the sync line and chat', async (t) => {
  const account = await freshAccount();
  // The browser's locale here writes "1:05:09 PM".
  const page = await env.open({ time: '2027-01-02T13:05:09+08:00' });
  t.after(() => page.close());
  await signIn(page, account);
  await waitStatus(page, '已同步');
  assert.equal(await status(page), '已同步 · 13:05:09');
  assert.equal(await page.evaluate(() => messageTime(Date.parse('2027-01-02T09:04:00+08:00'))), '1/2 09:04');
});
