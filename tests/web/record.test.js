'use strict';
// Study record: normalisation of stored records, the one-time migrations,
// position versions and the syllable-mark merge, run inside the real page.

const test = require('node:test');
const assert = require('node:assert/strict');
const { useBrowser, stored } = require('./harness.js');

const env = useBrowser();
const BOOKS = 23;
const zeros = () => new Array(BOOKS).fill(0);

// Stores `record` under a scratch key and loads it back through loadStudy.
function loadRecord(page, record) {
  return page.evaluate((text) => {
    localStorage.setItem('study:scratch', text);
    const loaded = loadStudy('study:scratch');
    localStorage.removeItem('study:scratch');
    return JSON.parse(JSON.stringify(loaded));
  }, typeof record === 'string' ? record : JSON.stringify(record));
}

test('loading normalises hostile stored records', async (t) => {
  const page = await env.open();
  t.after(() => page.close());

  const cases = [
    {
      name: 'unknown book, short pos, no versions',
      record: { book: 23, pos: [5] },
      check: (r) => {
        assert.equal(r.book, 0);
        assert.deepEqual(r.pos, [5, ...zeros().slice(1)]);
        assert.deepEqual(r.versions, zeros());
        assert.deepEqual(r.shuffle, new Array(BOOKS).fill(false));
        assert.deepEqual(r.days, {});
        assert.deepEqual(r.undoHistory, []);
      },
    },
    {
      name: 'position equal to the book length, junk positions and versions',
      // A version is an integer 0..2^53 - 1; one beyond would outrank every later move elsewhere.
      record: { book: 1, pos: [4544, -1, 2.5, '7', 12409, 5275], versions: [5, 'x', null, 1e12, 1e300, -1, 1.5, 2 ** 53, 2 ** 53 - 1],
                shuffle: [1, 0, 'no', null] },
      check: (r) => {
        assert.equal(r.book, 1);
        assert.deepEqual(r.pos.slice(0, 6), [0, 0, 0, 0, 12409, 0]);
        assert.equal(r.pos.length, BOOKS);
        assert.deepEqual(r.versions.slice(0, 10), [5, 0, 0, 1e12, 0, 0, 0, 0, 2 ** 53 - 1, 0]);
        assert.deepEqual(r.shuffle.slice(0, 4), [true, false, true, false]);
        assert.equal(r.shuffle.length, BOOKS);
      },
    },
    {
      name: 'junk types everywhere, unknown fields carried along',
      record: {
        book: '3', pos: 'x', versions: {}, shuffle: 7, days: { '2025-03-05': ['0-1', 5, '0-1', '0-2'], '2025-03-06': [], junk: ['0-3'], '2025-03-07': 'x' },
        highlights: ['a'], undoHistory: 'later', bookmarks: 'x', syllables: 4, theme: { dark: true },
      },
      check: (r) => {
        assert.equal(r.book, 0);
        assert.deepEqual(r.pos, zeros());
        assert.deepEqual(r.days, { '2025-03-05': ['0-1', '0-2'] });
        assert.deepEqual(r.highlights, {});
        assert.deepEqual(r.undoHistory, []);
        assert.equal('bookmarks' in r, false);
        assert.equal('syllables' in r, false);
        assert.deepEqual(r.theme, { dark: true });
      },
    },
    { name: 'text that is not JSON', record: '{"book": 4, ', check: (r) => assert.equal(r.book, 0) },
    { name: 'JSON that is not an object', record: '[1,2]', check: (r) => assert.deepEqual(r.pos, zeros()) },
    {
      name: 'single undo entry of older records',
      record: { undoRemember: { book: 0, index: 3, key: '0-3', until: 1 } },
      check: (r) => {
        assert.deepEqual(r.undoHistory, [{ book: 0, index: 3, key: '0-3', until: 1 }]);
        assert.equal('undoRemember' in r, false);
      },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => c.check(await loadRecord(page, c.record)));
  }
});

test('the gloss-key remap runs once, swapping and merging marks', async (t) => {
  const page = await env.open();
  t.after(() => page.close());

  const cases = [
    { from: { '0-1215-0-0': true }, to: { '0-1215-1-0': true } },
    { from: { '0-1215-0-0': true, '0-1215-1-0': true, '5-6-0-1': true }, to: { '0-1215-1-0': true, '0-1215-0-0': true, '5-6-0-1': true } },
    { from: { '0-1657-0-0': true, '0-1657-0-1': true }, to: { '0-1657-1-0': true } },
    { from: { '0-1215-0-0': false, '3-3-0-0': 0 }, to: {} },
    { from: { constructor: true }, to: { constructor: true } },
  ];
  for (const { from, to } of cases) {
    const once = await loadRecord(page, { highlights: from });
    assert.deepEqual(once.highlights, to, JSON.stringify(from));
    assert.equal(once.glossVersion, 1);
    const twice = await loadRecord(page, once);
    assert.deepEqual(twice.highlights, to, 'a remapped record is left alone');
  }
});

test('a moved position raises its version above both the clock and the stored version', async (t) => {
  const T = Date.parse('2025-03-05T10:00:00+08:00');
  const versions = zeros();
  versions[3] = T + 5000;
  versions[4] = T - 5000;
  const page = await env.open({ time: T, storage: { study: { book: 3, versions } } });
  t.after(() => page.close());

  await page.click('#next');
  let record = await stored(page);
  assert.equal(record.pos[3], 1);
  assert.equal(record.versions[3], T + 5001);

  // The order toggle moves no position and so changes no version.
  await page.click('.order-toggle');
  record = await stored(page);
  assert.equal(record.shuffle[3], true);
  assert.equal(record.versions[3], T + 5001);

  // A book that moves while its version lies in the past takes the clock's time.
  await page.evaluate(() => { state.book = 4; render(); });
  await page.click('#next');
  record = await stored(page);
  assert.equal(record.versions[4], T);
  assert.equal(record.versions[3], T + 5001);
});

test('an account record takes in the legacy record once', async (t) => {
  const page = await env.open();
  t.after(() => page.close());

  const result = await page.evaluate(() => {
    const account = { base: 'https://cloud.example', id: 7 };
    session = account;
    const legacyKey = 'study:' + LEGACY_ORIGIN + ':7';
    localStorage.setItem(legacyKey, JSON.stringify({
      days: { '2025-03-05': ['0-9', '0-1'], '2025-03-04': ['1-1'] },
      syllables: { pencil: [3, 9] },
    }));
    localStorage.setItem(studyKey(), JSON.stringify({ days: { '2025-03-05': ['0-1', '0-2'] }, syllables: { pencil: [1] } }));
    const first = loadStudy();
    // Written back, the flags stop a second union.
    localStorage.setItem(studyKey(), JSON.stringify({ ...first, days: {} }));
    const again = loadStudy();
    const guest = loadStudy('study');
    session = null;
    localStorage.removeItem(legacyKey);
    return { first: JSON.parse(JSON.stringify(first)), again: again.days, guest: guest.recoveredFromIP };
  });
  assert.deepEqual(result.first.days, { '2025-03-05': ['0-1', '0-2', '0-9'], '2025-03-04': ['1-1'] });
  assert.deepEqual(result.first.syllables, { pencil: [1, 3] });
  assert.equal(result.first.recoveredFromIP, true);
  assert.equal(result.first.recoveredSyllablesFromIP, true);
  assert.deepEqual(result.again, {});
  assert.equal(result.guest, undefined, 'the guest record is never merged with a legacy record');
});

test('syllable marks merge into a clean, prototype-free map', async (t) => {
  const page = await env.open();
  t.after(() => page.close());

  const cases = [
    { target: undefined, source: { adverb: [2, 2.5, 0, 6, '3'] }, want: { adverb: [2] } },
    { target: { adverb: [4] }, source: { adverb: [2, 4] }, want: { adverb: [2, 4] } },
    { target: { adverb: [4] }, source: { adverb: 'x' }, want: { adverb: [4] } },
    { target: { adverb: [4] }, source: { adverb: [9] }, want: { adverb: [4] } },
    { target: null, source: { 'pencil box': [9, 5, 6, 7, 8, 1] }, want: { 'pencil box': [1, 5, 8, 9] } },
    { target: undefined, source: { '𝒜bc': [1, 2, 3] }, want: { '𝒜bc': [1, 2] } },
    { target: undefined, source: JSON.parse('{"__proto__": [1], "constructor": [2]}'), want: { constructor: [2] }, proto: [1] },
  ];
  for (const c of cases) {
    // Passed as JSON text, so that an own "__proto__" key reaches the page intact.
    const got = await page.evaluate(({ target, source }) => {
      const map = mergeSyllableMarks(target && JSON.parse(target), source && JSON.parse(source));
      return { proto: Object.getPrototypeOf(map), entries: Object.entries(map), protoValue: Object.hasOwn(map, '__proto__') ? map['__proto__'] : null };
    }, { target: c.target && JSON.stringify(c.target), source: JSON.stringify(c.source) });
    assert.equal(got.proto, null);
    const entries = Object.fromEntries(got.entries.filter(([k]) => k !== '__proto__'));
    assert.deepEqual(entries, c.want, JSON.stringify(c.source));
    if (c.proto) assert.deepEqual(got.protoValue, c.proto);
  }
});

test('date keys are the local date with two-digit month and day', async (t) => {
  // 2025-03-04 16:30 UTC is already 5 March in Shanghai.
  const page = await env.open({ time: '2025-03-04T16:30:00Z' });
  t.after(() => page.close());
  assert.equal(await page.evaluate(() => dateKey()), '2025-03-05');
});

test('the learned sets hold the entries of every day list, each book its own, after every refresh', async (t) => {
  const page = await env.open();
  t.after(() => page.close());
  const seen = await page.evaluate(() => {
    const sorted = (set) => [...set].sort((a, b) => a - b);
    const held = learned[13];
    // Book 13 has 134 entries and book 0 4,544: 13-134 and 0-4544 name none.
    state.days = { '2025-01-01': ['13-5', '0-3', '13-134', 'x-1'], '2025-01-02': ['13-5', '0-4544', '13-0'] };
    refreshLearned();
    const first = { book13: sorted(learned[13]), book0: sorted(learned[0]), book1: learned[1].size };
    state.days['2025-01-03'] = ['13-9'];
    refreshLearned();
    return { ...first, later: sorted(learned[13]), sameSet: learned[13] === held };
  });
  assert.deepEqual(seen, { book13: [0, 5], book0: [3], book1: 0, later: [0, 5, 9], sameSet: true });
});

// The stored backups of the guest record's unreadable texts, as [key, text].
const backups = (page) => page.evaluate(() => Object.keys(localStorage)
  .filter((k) => k.startsWith('study:damaged:')).sort().map((k) => [k, localStorage.getItem(k)]));
const notice = (page) => page.textContent('.storage-notice');

// Fills local storage to its quota with scratch items, so that any write that grows it fails.
const fillStorage = (page) => page.evaluate(() => {
  let n = 0;
  for (let size = 1 << 20; size >= 1;) {
    try {
      localStorage.setItem('filler:' + n, 'x'.repeat(size));
      n++;
    } catch (_) {
      size = Math.floor(size / 2);
    }
  }
});
const emptyStorage = (page) => page.evaluate(() => {
  for (const k of Object.keys(localStorage)) if (k.startsWith('filler:')) localStorage.removeItem(k);
});

test('an unreadable stored record is kept under a backup key before anything writes over it', async (t) => {
  const DAMAGED = '{"book": 3, "pos": [0, 0, 0, 7], "days": {"2025-03-01": ["3-1"'; // cut off mid-write
  const page = await env.open({ storage: { study: DAMAGED } });

  const [[key, text], ...more] = await backups(page);
  assert.equal(text, DAMAGED);
  assert.deepEqual(more, []);
  assert.match(key, /^study:damaged:\d{4}-\d{2}-\d{2}T/);
  assert.ok((await notice(page)).includes(key), 'the status line says where the record went');

  await page.click('#remember');
  assert.equal((await stored(page)).undoHistory.length, 1, 'the fresh record is stored over the damaged one');
  assert.deepEqual(await backups(page), [[key, DAMAGED]], 'the backup stays as it was');
  assert.equal(await notice(page), '', 'the learner is told once');

  // Another unreadable text later gets a backup of its own; the first is never written over.
  await page.evaluate(() => localStorage.setItem('study', 'not json'));
  await page.reload();
  await page.waitForSelector('main.study-page');
  await page.click('#next');
  const kept = await backups(page);
  assert.equal(kept.length, 2);
  assert.deepEqual(kept.map(([, v]) => v).sort(), [DAMAGED, 'not json'].sort());
  assert.ok(kept.some(([k, v]) => k === key && v === DAMAGED));
  assert.deepEqual(page.errors, []);
});

test('a full storage: a lasting notice until a write succeeds, and no damaged record written over', async (t) => {
  await t.test('a refused write keeps the change on screen and says so until storage works again', async () => {
    const page = await env.open();
    await fillStorage(page);
    assert.equal(await notice(page), '');

    await page.click('#remember');
    assert.equal(await notice(page), '本地存储已满，学习记录未能保存');
    assert.equal(await stored(page), null, 'nothing reached storage');
    assert.match(await page.textContent('#today-count'), /今日已记 1 词/, 'the change holds on screen');
    await page.click('.bookmark');
    assert.equal(await notice(page), '本地存储已满，学习记录未能保存', 'the notice lasts');

    await emptyStorage(page);
    await page.click('#next');
    assert.equal(await notice(page), '', 'gone once a write succeeds');
    const saved = await stored(page);
    assert.equal(Object.values(saved.days).flat().length, 1, 'the word remembered while storage was full is stored now');
    assert.deepEqual(Object.keys(saved.bookmarks), ['0-1']);
  });

  await t.test('an unreadable record whose backup storage refuses stays as it was', async () => {
    const page = await env.open({ storage: { study: '{"book": 2,' } });
    await page.evaluate(() => {
      for (const k of Object.keys(localStorage)) if (k.startsWith('study:damaged:')) localStorage.removeItem(k);
    });
    await fillStorage(page);
    await page.click('#remember');
    assert.equal(await page.evaluate(() => localStorage.getItem('study')), '{"book": 2,');
    assert.equal(await notice(page), '本地存储已满，学习记录未能保存');
    await emptyStorage(page);
    await page.click('#next');
    assert.deepEqual((await backups(page)).map(([, v]) => v), ['{"book": 2,']);
    assert.equal((await stored(page)).pos[0], 2);
  });
});
