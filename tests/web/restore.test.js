'use strict';
// Guest restore and syllable recovery: local profiles merged into the signed-in account's,
// with roll-back when storage refuses the write.

const test = require('node:test');
const assert = require('node:assert/strict');
const { useCloud, signIn } = require('./cloud.js');

const { env, cloud } = useCloud();
const BOOKS = 23;
const zeros = () => new Array(BOOKS).fill(0);
let names = 0;

// Opens the page with stored items; keys and values may name {base} and {id} of the account,
// which is signed in unless `guest` is set.
async function openWith(t, items, { guest = false, signedIn = true } = {}) {
  const account = await cloud.register('restore.' + (++names));
  const page = await env.open();
  t.after(() => page.close());
  await page.evaluate(({ items, account, guest, signedIn }) => {
    const fill = (s) => s.replaceAll('{base}', BASE).replaceAll('{id}', account.id);
    for (const [k, v] of Object.entries(items)) localStorage.setItem(fill(k), typeof v === 'string' ? v : JSON.stringify(v));
    if (signedIn) localStorage.setItem('cloudSession', JSON.stringify({ ...account, base: BASE }));
    if (guest) localStorage.setItem('studyMode', 'guest');
  }, { items, account, guest, signedIn });
  await page.reload();
  await page.waitForSelector('main.study-page');
  await page.waitForFunction(() => !syncing);
  return { page, account };
}

const record = (fields) => ({ book: 0, glossVersion: 1, ...fields });
const withBook = (b, value, fill = 0) => { const l = new Array(BOOKS).fill(fill); l[b] = value; return l; };
const feedback = (page) => page.$eval('.feedback', (el) => el.textContent);

async function openRestore(page) {
  await page.click('nav button:nth-child(3)');
  await page.click('#import-local');
}

// Fills local storage to its quota, so that any write that grows a stored item fails.
function fillStorage(page) {
  return page.evaluate(() => {
    let n = 0;
    for (let size = 1 << 21; size >= 1; size >>= 1) {
      const chunk = 'x'.repeat(size);
      for (;;) {
        try { localStorage.setItem('filler:' + (n++), chunk); } catch (_) { break; }
      }
    }
  });
}

test('the guest record merges into the account: marks unioned, newer positions taken', async (t) => {
  const account = record({
    book: 1,
    pos: [0, 5, 3, ...zeros().slice(3)], versions: [0, 2000, 1000, ...zeros().slice(3)],
    days: { '2025-01-02': ['0-1'] }, bookmarks: { '0-1': true }, highlights: { '0-1-0-0': true },
    syllables: { pencil: [1] },
  });
  const guest = record({
    book: 2,
    pos: [0, 9, 8, ...zeros().slice(3)], versions: [0, 1000, 3000, ...zeros().slice(3)], shuffle: withBook(2, true),
    days: { '2025-01-02': ['0-2', '0-1'], '2025-01-03': ['0-3'] }, bookmarks: { '0-2': true, '0-9': false },
    highlights: { '0-5-0-0': true }, syllables: { adverb: [2, 9] },
  });
  const { page } = await openWith(t, { 'study:{base}:{id}': account, study: guest });
  await openRestore(page);
  assert.deepEqual(await page.$$eval('.recovery-summary li', (l) => l.map((x) => x.textContent)),
                   ['有记录的日期2', '书签1', '释义标记1', '有音节线的单词1']);
  const t0 = await page.evaluate(() => Date.now());
  await page.click('#apply-guest');
  assert.equal(await feedback(page), '游客记录已合并。回到学习页可查看书签和释义标记。');
  assert.equal(await page.$eval('#apply-guest', (b) => b.disabled), true);

  const merged = await page.evaluate(() => JSON.parse(localStorage.getItem(studyKey())));
  assert.deepEqual(merged.days, { '2025-01-02': ['0-1', '0-2'], '2025-01-03': ['0-3'] });
  assert.deepEqual(merged.bookmarks, { '0-1': true, '0-2': true, '0-9': false });
  assert.deepEqual(merged.highlights, { '0-1-0-0': true, '0-5-0-0': true });
  assert.deepEqual(merged.syllables, { pencil: [1], adverb: [2] });
  assert.equal(merged.book, 2, 'the guest moved its current book later than anything of the account');
  assert.deepEqual([merged.pos[1], merged.shuffle[1], merged.versions[1]], [5, false, 2000]);
  assert.deepEqual([merged.pos[2], merged.shuffle[2]], [8, true]);
  assert.ok(merged.versions[2] >= t0, 'a position taken from the guest syncs with a fresh version');
  assert.equal(await page.evaluate(() => learned[0].has(3)), true);
  // The merge is followed by a sync.
  await page.waitForFunction(() => syncStatus.startsWith('已同步'));

  // Merging the same guest record again changes nothing.
  const once = await page.evaluate(() => localStorage.getItem(studyKey()));
  await openRestore(page);
  await page.click('#apply-guest');
  await page.waitForFunction(() => !pendingSync && !syncing);
  assert.equal(await page.evaluate(() => localStorage.getItem(studyKey())), once);
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('study')).book), 2, 'the guest record is left as it was');
  assert.deepEqual(page.errors, []);
});

test('records without versions: the guest\'s places and current book are taken', async (t) => {
  const guest = record({ book: 4, pos: withBook(4, 10), shuffle: withBook(4, true) });
  const { page } = await openWith(t, { 'study:{base}:{id}': record({ pos: withBook(0, 6) }), study: guest });
  await openRestore(page);
  await page.click('#apply-guest');
  const merged = await page.evaluate(() => JSON.parse(JSON.stringify(state)));
  assert.deepEqual([merged.book, merged.pos[4], merged.shuffle[4], merged.pos[0]], [4, 10, true, 0]);
  assert.ok(merged.versions[4] > 0 && merged.versions[0] > 0, 'both moved positions carry a version');
});

test('without a guest record there is nothing to merge', async (t) => {
  const { page } = await openWith(t, {});
  await openRestore(page);
  assert.equal(await page.$eval('#apply-guest', (b) => b.disabled), true);
  assert.equal(await feedback(page), '这台设备当前没有游客记录。请在原来背词的设备上打开此页。');
  assert.deepEqual(await page.$$eval('.recovery-summary b', (l) => l.map((x) => x.textContent)), ['0', '0', '0', '0']);
});

test('a refused write leaves nothing of either merge, in memory or in storage', async (t) => {
  const guest = record({ days: { '2025-01-03': ['0-3'] }, bookmarks: { '0-2': true }, syllables: { adverb: [2] } });
  const { page } = await openWith(t, { 'study:{base}:{id}': record({ syllables: { pencil: [1] } }), study: guest });
  const cases = [
    { open: '#import-local', button: '#apply-guest', text: '保存失败，请确认设备还有可用存储空间。' },
    { open: '#recover-syllables', button: '#recover-marks', text: '保存失败，请确认设备有可用存储空间。' },
  ];
  for (const c of cases) {
    await page.click('nav button:nth-child(3)');
    await page.click(c.open);
    const before = await page.evaluate(() => [JSON.stringify(state), localStorage.getItem(studyKey())]);
    await fillStorage(page);
    await page.click(c.button);
    assert.equal(await feedback(page), c.text);
    assert.deepEqual(await page.evaluate(() => [JSON.stringify(state), localStorage.getItem(studyKey())]), before);
    await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('filler:'))
      .forEach((k) => localStorage.removeItem(k)));
  }
});

test('syllable recovery finds the marks of the guest and of this account\'s older profiles', async (t) => {
  const { page } = await openWith(t, {
    'study:{base}:{id}': record({ syllables: { pencil: [1] } }),
    study: record({ syllables: { Adverb: [2], junk: 'x' } }),
    'study:http://127.0.0.1:8080:{id}': record({ syllables: { table: [2] } }),
    'study:https://127.0.0.1:9999:{id}': record({ syllables: { window: [3, 0] } }),
    'study:{base}:999999': record({ syllables: { garden: [3] } }),
    'study:{base}:{id}9': record({ syllables: { garden: [3] } }),
    'study:https://127.0.0.1:9999:plain': 'not json',
    'study:not a url:{id}': record({ syllables: { fence: [2] } }),
  });
  await page.click('nav button:nth-child(3)');
  await page.click('#recover-syllables');
  assert.match(await page.textContent('.hub > .note'), / 本机另有其他账号的划线，请登录原账号查看。$/);
  const sources = await page.$$eval('#syllable-sources li', (l) => l.map((x) => x.textContent).sort());
  // The legacy profile of this account was joined into the current one when it loaded.
  assert.deepEqual(sources, ['同一账号 · 127.0.0.1:8080 · 1 个词', '同一账号 · 127.0.0.1:9999 · 1 个词',
                             '当前账号 · 2 个词', '本机游客 · 1 个词'].sort());
  const cases = [['adverb', '本机游客 · Ad/verb'], ['  TABLE ', '当前账号 · ta/ble　同一账号 · 127.0.0.1:8080 · ta/ble'],
                 ['garden', '没有找到这个单词的划线。'], ['', '']];
  for (const [query, shown] of cases) {
    await page.fill('#recovery-word', query);
    assert.equal(await page.textContent('#recovery-result'), shown, JSON.stringify(query));
  }
  await page.click('#recover-marks');
  assert.equal(await feedback(page), '已合并 3 个词的音节线。返回学习页查看。');
  assert.equal(await page.$eval('#recover-marks', (b) => b.disabled), true);
  const marks = await page.evaluate(() => JSON.parse(localStorage.getItem(studyKey())).syllables);
  assert.deepEqual(marks, { pencil: [1], table: [2], Adverb: [2], window: [3] });
});

test('in guest mode the recovery only looks up: other accounts are counted, nothing merges', async (t) => {
  const { page } = await openWith(t, {
    study: record({ syllables: { adverb: [2] } }),
    'study:{base}:{id}': record({ syllables: { table: [2] } }),
  }, { guest: true });
  await page.click('nav button:nth-child(3)');
  await page.click('.prefs #recover-syllables');
  assert.deepEqual(await page.$$eval('#syllable-sources li', (l) => l.map((x) => x.textContent)), ['本机游客 · 1 个词']);
  assert.match(await page.textContent('.hub > .note'), /请登录原账号查看。$/);
  assert.equal(await page.$('#recover-marks'), null);
});

test('after a sign-in the hub points once to guest words the account lacks', async (t) => {
  const guest = record({ days: { '2025-01-02': ['0-1', '0-2'], '2025-01-03': ['0-3'] } });
  const cases = [
    // [what the account's record holds, the hint shown after signing in]
    [{ '2025-01-05': ['0-2'] }, '这台设备的游客记录里有 2 个本账号没有的单词，可合并到本账号。恢复游客记录'],
    [{ '2025-01-04': ['0-3', '0-2', '0-1'] }, null],
  ];
  for (const [days, shown] of cases) {
    const { page, account } = await openWith(t, { 'study:{base}:{id}': record({ days }), study: guest }, { signedIn: false });
    await signIn(page, account);
    const hint = () => page.$eval('.hub', (hub) => hub.querySelector('.guest-hint')?.textContent ?? null);
    assert.equal(await hint(), shown, JSON.stringify(days));
    if (!shown) continue;
    await page.click('.guest-hint button');
    await page.waitForSelector('#apply-guest');
    await page.click('#go-back');
    assert.equal(await hint(), null, 'said once');
  }
});
