'use strict';
// Backup and restore of the study record through a file, the refusal of files that are not a
// study record, and the CSV export of the confirmed words read back with a real CSV parser.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parse } = require('csv-parse/sync');
const { record, stored } = require('./tools-helpers');
const { liveState } = require('./harness');
const { useCloud, signIn } = require('./cloud');

const { env, cloud } = useCloud();
const NOW = new Date('2027-01-02T10:00:00');
const GUEST = { studyMode: 'guest' };

const full = record(3, 17, {
  shuffle: [false, false, false, true],
  versions: [0, 0, 0, 4000],
  days: { '2026-12-30': ['3-1', '3-2'], '2027-01-01': ['0-5', '3-1'] },
  bookmarks: { '3-2': true, '0-9': false },
  highlights: { '3-1-0-0': true },
  syllables: { pencil: [3] },
  reviews: { '3-1': { step: 1, due: '2027-01-04', on: '2027-01-02' } },
});

async function openAccountTab(options) {
  const page = await env.open({ time: NOW, ...options });
  await page.click('nav button:nth-child(3)');
  return page;
}

async function download(page, selector) {
  const [file] = await Promise.all([page.waitForEvent('download'), page.click(selector)]);
  return { name: file.suggestedFilename(), bytes: fs.readFileSync(await file.path()) };
}

async function chooseFile(page, file) {
  await page.click('#import-study');
  await page.setInputFiles('#backup-file', file);
  await page.waitForFunction(() => document.querySelector('.feedback').textContent ||
                                   document.querySelector('#apply-backup'));
}

const feedback = (page) => page.textContent('.feedback');
const summary = (page) => page.$$eval('.recovery-summary li', (l) => l.map((x) => x.textContent));
const jsonFile = (value) => ({ name: 'backup.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(value)) });

test('backup, reset and restore give back the same record', async () => {
  const page = await openAccountTab({ storage: { ...GUEST, study: full } });
  const before = await liveState(page);
  const backup = await download(page, '#export-study');
  assert.equal(backup.name, 'lanjian-study-2027-01-02.json');
  assert.deepEqual(JSON.parse(backup.bytes), before);

  await page.evaluate(() => localStorage.removeItem('study')); // the profile starts afresh
  await page.reload();
  await page.click('nav button:nth-child(3)');
  await chooseFile(page, { name: backup.name, mimeType: 'application/json', buffer: backup.bytes });
  assert.deepEqual(await summary(page), ['有记录的日期2', '书签1', '释义标记1', '有音节线的单词1']);
  await page.click('#apply-backup');
  assert.equal(await feedback(page), '学习记录已合并。回到学习页可查看。');

  const after = await stored(page);
  // A position taken over from a file counts as a move on this device, as in the guest restore.
  assert.ok(after.versions[3] > before.versions[3]);
  assert.deepEqual({ ...after, versions: null, undoHistory: null }, { ...before, versions: null, undoHistory: null });
  await page.click('nav button:nth-child(1)');
  assert.equal(await page.textContent('.book-trigger span'), await page.evaluate(() => bookNames[3]));
  assert.deepEqual(page.errors, []);
});

test('a restore merges into the record there: days joined, marks unioned, the later review kept', async () => {
  const here = record(0, 2, {
    versions: new Array(23).fill(0).map((_, b) => (b === 0 ? 9000 : 0)),
    days: { '2027-01-01': ['0-5', '0-6'] },
    bookmarks: { '0-6': true },
    reviews: {
      '0-5': { step: 3, due: '2027-01-09', on: '2027-01-02' },
      '3-2': { step: 0, due: '2027-01-02', on: '2027-01-01' },
    },
  });
  const page = await openAccountTab({ storage: { ...GUEST, study: here } });
  await chooseFile(page, jsonFile({
    ...full,
    reviews: { ...full.reviews, '0-5': { step: 1, due: '2027-01-02', on: '2027-01-01' },
               '3-2': { step: 2, due: '2027-01-05', on: '2027-01-02' } },
  }));
  await page.click('#apply-backup');
  const merged = await stored(page);
  assert.deepEqual(merged.days, { '2027-01-01': ['0-5', '0-6', '3-1'], '2026-12-30': ['3-1', '3-2'] });
  assert.deepEqual(merged.bookmarks, { '0-6': true, '3-2': true, '0-9': false });
  // The step entries of both became cards; per word the one of the later review is kept.
  const dues = Object.fromEntries(Object.entries(merged.reviews).map(([key, card]) => [key, [card.due, card.reps]]));
  assert.deepEqual(dues, { '0-5': ['2027-01-09', 3], '3-2': ['2027-01-05', 2], '3-1': ['2027-01-04', 1] });
  assert.equal(merged.pos[0], 2, 'the newer position here stays');
  assert.equal(merged.pos[3], 17);
  assert.equal(merged.book, 0);
});

test('a file that is not a study record is refused and changes nothing', async (t) => {
  const huge = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'lanjian-backup-')), 'garbage.json');
  t.after(() => fs.rmSync(path.dirname(huge), { recursive: true, force: true }));
  fs.writeFileSync(huge, Buffer.alloc(50 * 1024 * 1024, '{'));
  const NOT = '这不是岚笺的学习记录文件，未做任何更改。';
  const cases = [
    ['not JSON', { name: 'a.json', mimeType: 'application/json', buffer: Buffer.from('{"days": {') }, NOT],
    ['a JSON array', jsonFile([full]), NOT],
    ['another program\'s settings', jsonFile({ theme: 'dark', days: 3, version: '1.2' }), NOT],
    ['a day list of numbers', jsonFile({ ...full, days: { '2027-01-01': [3, 1] } }), NOT],
    ['a date that is not one', jsonFile({ ...full, days: { yesterday: ['0-1'] } }), NOT],
    ['positions as text', jsonFile({ ...full, pos: ['3', '17'] }), NOT],
    ['bookmarks as a list', jsonFile({ ...full, bookmarks: ['0-1'] }), NOT],
    ['an image', { name: 'p.png', mimeType: 'image/png', buffer: Buffer.from([0x89, 0x50, 0x4e, 0x47, 0, 0xff]) }, NOT],
    ['50 MB of garbage', huge, '文件超过 20 MB，不是岚笺的学习记录，未做任何更改。'],
  ];
  const page = await openAccountTab({ storage: { ...GUEST, study: full } });
  const before = await page.evaluate(() => [localStorage.getItem('study'), JSON.stringify(state)]);
  for (const [name, file, message] of cases) {
    await page.click('nav button:nth-child(3)');
    await chooseFile(page, file);
    assert.equal(await feedback(page), message, name);
    assert.equal(await page.$('#apply-backup'), null, name);
    assert.deepEqual(await page.evaluate(() => [localStorage.getItem('study'), JSON.stringify(state)]), before, name);
  }
});

test('a restore that storage refuses rolls back whole', async () => {
  const page = await openAccountTab({ storage: { ...GUEST, study: record(0, 0, { days: { '2027-01-01': ['0-1'] } }) } });
  await chooseFile(page, jsonFile(full));
  const before = await page.evaluate(() => [localStorage.getItem('study'), JSON.stringify(state)]);
  await page.evaluate(() => {
    for (let size = 1 << 21, n = 0; size >= 1; size >>= 1) {
      const chunk = 'x'.repeat(size);
      for (;;) {
        try { localStorage.setItem('filler:' + (n++), chunk); } catch (_) { break; }
      }
    }
  });
  await page.click('#apply-backup');
  assert.equal(await feedback(page), '保存失败，请确认设备还有可用存储空间。');
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('study'), JSON.stringify(state)]), before);
});

test('the CSV export reads back as one row per confirmed word, hostile meanings intact', async () => {
  const days = { '2026-12-30': ['0-1', '0-2', '0-999999'], '2027-01-01': ['0-1', '4-3'] };
  const page = await openAccountTab({ storage: { ...GUEST, study: record(0, 0, { days }) } });
  // One word's meanings hold commas and quotes, another's only line ends.
  const hostile = ['n. 逗号, "引号" 与\u201c中文引号\u201d', '"', '=1+1, 不是公式'];
  const lineEnds = ['n. 第一行', 'v. 第二行\r\n第三行\r第四行'];
  await page.evaluate(([a, b]) => { shortMeanings[0][2] = a; shortMeanings[4][3] = b; }, [hostile, lineEnds]);
  const csv = await download(page, '#export-csv');
  assert.equal(csv.name, 'lanjian-words-2027-01-02.csv');
  assert.deepEqual([...csv.bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf], 'UTF-8 byte-order mark');

  const expected = await page.evaluate(() => [['0-1', '2026-12-30'], ['0-2', '2026-12-30'], ['4-3', '2027-01-01']]
    .map(([key, date]) => {
      const [b, i] = key.split('-').map(Number);
      return [date, bookNames[b], books[b][i][0], books[b][i][1] || '', displayMeanings(b, i).join('\n')];
    }));
  assert.equal(expected[1][4], hostile.join('\n'));
  assert.equal(expected[2][4], lineEnds.join('\n'));
  const rows = parse(csv.bytes, { bom: true, relax_column_count: false });
  assert.deepEqual(rows, [['日期', '词书', '单词', '音标', '释义'], ...expected]);
});

test('signed in, a restore reaches the account\'s other devices by sync, its review cards with it', async (t) => {
  const account = await cloud.register('backup.signed-in');
  const page = await env.open();
  t.after(() => page.close());
  await page.evaluate((a) => localStorage.setItem('cloudSession', JSON.stringify({ ...a, base: BASE })), account);
  await page.reload();
  await page.waitForSelector('main.study-page');
  await page.waitForFunction(() => !syncing);
  await page.click('nav button:nth-child(3)');
  await chooseFile(page, jsonFile(full));
  const [sent] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith('/api/sync') && r.postData().includes('3-2')),
    page.click('#apply-backup'),
  ]);
  const body = JSON.parse(sent.postData());
  assert.deepEqual(Object.keys(body).sort(), ['days', 'positions', 'reviews']);
  await page.waitForFunction(() => !syncing && !pendingSync);

  const elsewhere = await cloud.call('/api/sync', { days: {}, positions: [] }, account.token);
  assert.deepEqual(elsewhere.body.days, full.days);
  const card = (await stored(page, await page.evaluate(() => studyKey()))).reviews['3-1'];
  assert.equal(card.due, '2027-01-04');
  assert.deepEqual(elsewhere.body.reviews, {
    '3-1': [card.due, card.stability, card.difficulty, card.reps, card.lapses, card.state, card.last] });
});

test('a file gives only the fields of a study record, and in its maps only keys of their own form', async () => {
  const page = await openAccountTab({ storage: { ...GUEST } });
  const review = {
    due: '2027-01-04', stability: 2, difficulty: 2.1181, reps: 1, lapses: 0, state: 2, last: 1798819200000,
  };
  // Written as text: an object literal cannot hold an own "__proto__".
  const text = '{"book":0,"pos":[5],"versions":[0],' +
    '"days":{"2027-01-01":["0-5","__proto__","toString","05-1"]},' +
    '"__proto__":{"polluted":true},"toString":1,"hasOwnProperty":2,"laterField":{"x":1},' +
    '"recoveredFromIP":true,"undoHistory":[{"key":"0-1"}],' +
    '"bookmarks":{"__proto__":true,"constructor":true,"0-5":true,"0-05":true},' +
    '"highlights":{"constructor":true,"0-5-0-0":true,"0-5-x-0":true},"glossVersion":1,' +
    '"syllables":{"__proto__":[1],"hasOwnProperty":[2],"pencil":[3]},' +
    '"reviews":{"constructor":' + JSON.stringify(review) + ',"0-5":' + JSON.stringify(review) + '}}';
  await chooseFile(page, { name: 'b.json', mimeType: 'application/json', buffer: Buffer.from(text) });
  assert.deepEqual(await summary(page), ['有记录的日期1', '书签1', '释义标记1', '有音节线的单词1']);
  await page.click('#apply-backup');

  const expectRecord = async (when) => {
    const got = await page.evaluate(() => ({
      fields: Object.keys(JSON.parse(localStorage.getItem('study'))).sort(),
      builtIns: [typeof state.hasOwnProperty, typeof state.toString, ({}).polluted],
      record: JSON.parse(localStorage.getItem('study')),
    }));
    assert.deepEqual(got.fields, ['book', 'bookmarks', 'days', 'glossVersion', 'highlights', 'pos', 'reviews',
                                  'shuffle', 'syllables', 'undoHistory', 'versions'], when);
    assert.deepEqual(got.builtIns, ['function', 'function', undefined], when);
    const { days, bookmarks, highlights, syllables, reviews, undoHistory } = got.record;
    assert.deepEqual({ days, bookmarks, highlights, syllables, reviews, undoHistory }, {
      days: { '2027-01-01': ['0-5'] }, bookmarks: { '0-5': true }, highlights: { '0-5-0-0': true },
      syllables: { pencil: [3] }, reviews: { '0-5': review }, undoHistory: [],
    }, when);
  };
  await expectRecord('after the import');
  await page.reload();
  await page.waitForSelector('main.study-page');
  await expectRecord('after a reload');
  assert.deepEqual(page.errors, []);
});

// The position a backup restores must go on following between devices, whatever version the
// file gave it: one beyond what the service holds would outrank every later move.
test('a restored position keeps following between two devices, whatever version the file holds', async () => {
  const versions = [['1e300', 1e300], ['2^53', 2 ** 53], ['2^53 - 1', 2 ** 53 - 1], ['-1', -1], ['1.5', 1.5],
                    ['"7"', '7']];
  const syncNow = (page) => page.evaluate(async () => {
    await syncStudy();
    while (syncing) await new Promise((r) => setTimeout(r, 20));
  });
  const settled = (page) => page.waitForFunction(() => !pendingSync && !syncing && syncStatus.startsWith('已同步'));
  const position = (page) => page.evaluate(() => state.pos[0]);
  let n = 0;
  for (const [name, version] of versions) {
    const account = await cloud.register('backup.version.' + (++n));
    const c = await env.open();
    const d = await env.open();
    await signIn(c, account);
    await signIn(d, account);
    await settled(c);
    await chooseFile(c, jsonFile({ book: 0, pos: [40], versions: [version], days: {} }));
    await c.click('#apply-backup');
    await settled(c);
    assert.equal(await position(c), 40, name + ': the backup\'s position is restored');
    await syncNow(d);
    assert.equal(await position(d), 40, name + ': the other device takes it');

    await d.evaluate(() => jump(77));
    await settled(d);
    await syncNow(c);
    assert.equal(await position(c), 77, name + ': a move on the other device reaches the restoring one');
    await c.evaluate(() => jump(90));
    await settled(c);
    await syncNow(d);
    assert.equal(await position(d), 90, name + ': and a move there comes back');
    assert.match(await d.evaluate(() => syncStatus), /^已同步 · /, name);
    assert.deepEqual([...c.errors, ...d.errors], [], name);
    await c.close();
    await d.close();
  }
});
