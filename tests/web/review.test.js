'use strict';
// Review scheduled by FSRS: due dates from the day lists and the cards, the fixed steps of
// before migrated to cards, grading through the library, the "复习强度" row, merging cards of two
// records, the count on the study page and the review walk by keyboard.

const test = require('node:test');
const assert = require('node:assert/strict');
const { suite, record, stored } = require('./tools-helpers');

const env = suite();
const TODAY = '2027-01-02';
const NOW = new Date(TODAY + 'T10:00:00');
const at = (date) => new Date(date + 'T00:00:00+08:00').getTime();
// A card as the page stores it, due on `due`, last reviewed at the start of `last`.
const card = (due, last, more = {}) =>
  ({ due, stability: 5, difficulty: 5, reps: 2, lapses: 0, state: 2, last: at(last), ...more });

// Each case is one word key with the dates that confirmed it, its stored review entry (if any)
// and the date it is due on today, or null when it is not due.
const DUE_CASES = [
  ['confirmed today', '0-1', ['2027-01-02'], undefined, null],
  ['confirmed yesterday: a new card', '0-2', ['2027-01-01'], undefined, '2027-01-02'],
  ['confirmed 29 days ago, never reviewed', '0-5', ['2026-12-04'], undefined, '2026-12-05'],
  ['confirmed in the year before, due in this one', '0-6', ['2026-12-31'], undefined, '2027-01-01'],
  ['a card due today', '0-7', ['2026-12-20'], card('2027-01-02', '2026-12-31'), '2027-01-02'],
  ['a card due ahead', '0-8', ['2026-12-20'], card('2027-01-04', '2027-01-01'), null],
  ['confirmed again after its last review: a new card', '1-1', ['2026-12-01', '2027-01-01'],
    card('2027-01-20', '2026-12-20'), '2027-01-02'],
  ['confirmed twice, reviewed after both', '1-2', ['2026-12-01', '2026-12-10'], card('2027-01-04', '2026-12-20'), null],
  ['a card without a stability counts as none', '1-3', ['2026-12-20'], card('2027-03-01', '2026-12-22', { stability: 0 }), '2026-12-21'],
  ['a card with a state the library lacks', '1-4', ['2026-12-20'], card('2027-03-01', '2026-12-22', { state: 7 }), '2026-12-21'],
  ['a key that names no entry', '0-999999', ['2026-12-20'], undefined, null],
  ['a key that is no word key', '0-1-2', ['2026-12-20'], undefined, null],
];

function dueRecord(cases) {
  const days = {};
  const reviews = {};
  for (const [, key, dates, review] of cases) {
    for (const date of dates) (days[date] ||= []).push(key);
    if (review !== undefined) reviews[key] = review;
  }
  return record(0, 0, { days, reviews });
}

test('due dates follow the day lists and the cards; oldest due first', async () => {
  const page = await env.open({ time: NOW, storage: { study: dueRecord(DUE_CASES) } });
  const due = await page.evaluate(() => dueReviews().map(({ key, due }) => [key, due]));
  for (const [name, key, , , want] of DUE_CASES) {
    assert.equal(due.find(([k]) => k === key)?.[1] ?? null, want, name);
  }
  const dates = due.map(([, date]) => date);
  assert.deepEqual(dates, dates.slice().sort());
  assert.equal(due.length, DUE_CASES.filter((c) => c[4] !== null).length);
  assert.equal(await page.textContent('#review-due'), '待复习 ' + due.length);
});

test('entries of the fixed steps become cards due on the same date; damaged ones are dropped', async () => {
  // [old entry, the card's due date, its reps and lapses], or null when the entry is dropped.
  const cases = [
    [{ step: 0, due: '2027-01-02', on: '2027-01-01' }, '2027-01-02', 1, 1],
    [{ step: 1, due: '2027-01-05', on: '2027-01-04' }, '2027-01-05', 1, 0],
    [{ step: 2, due: '2026-12-31', on: '2026-12-29' }, '2026-12-31', 2, 0],
    [{ step: 3, due: '2027-01-04', on: '2027-01-01' }, '2027-01-04', 3, 0],
    [{ step: 4, due: '2027-01-10', on: '2027-01-02' }, '2027-01-10', 4, 0],
    [{ step: 5, due: '2027-01-17', on: '2027-01-02' }, '2027-01-17', 5, 0],
    // Past every step it was never due again: due after the library's longest interval.
    [{ step: 6, due: null, on: '2026-12-30' }, '2126-12-06', 6, 0],
    [{ step: 'x', on: 5 }, null],
    [{ step: 2, on: '2026-12-29' }, null],
    [{ step: -1, due: '2027-01-02', on: '2027-01-01' }, null],
    ['2027-01-02', null],
  ];
  const reviews = Object.fromEntries(cases.map(([entry], n) => ['2-' + n, entry]));
  const days = { '2026-12-01': cases.map((_, n) => '2-' + n) };
  const page = await env.open({ time: NOW, storage: { study: record(0, 0, { days, reviews }) } });
  const cards = await page.evaluate(() => state.reviews);
  cases.forEach(([entry, due, reps, lapses], n) => {
    const got = cards['2-' + n];
    if (due === null) return assert.equal(got, undefined, JSON.stringify(entry));
    assert.deepEqual([got.due, got.reps, got.lapses, got.state, got.last], [due, reps, lapses, 2, at(entry.on)],
                     JSON.stringify(entry));
    assert.ok(got.stability >= 1 && got.difficulty >= 1 && got.difficulty <= 10);
  });
  // Still due when they were: the words due by today under the steps are due as cards, the
  // others not; a dropped entry leaves a new card, due since the day after its confirmation.
  const due = await page.evaluate(() => dueReviews().map((x) => x.key));
  assert.deepEqual(due.sort(), ['2-0', '2-10', '2-2', '2-7', '2-8', '2-9']);
});

test('grades go through the library in whole days, at the retention chosen under "复习强度"', async () => {
  const days = { '2026-12-30': ['4-1', '4-2'] };
  const page = await env.open({ time: NOW, storage: { study: record(0, 0, { days }) } });
  const grade = (key, remembered) => page.evaluate(({ key, remembered }) => {
    recordReview(dueReviews('9999-12-31').find((x) => x.key === key), remembered);
    return state.reviews[key];
  }, { key, remembered });
  // A new card: "记得" (Good) gives 3 days, "忘了" (Again) 1; the next Good, 14 days on, gives 14.
  const good = await grade('4-1', true);
  assert.deepEqual([good.due, good.reps, good.lapses, good.state], ['2027-01-05', 1, 0, 2]);
  assert.equal(good.last, NOW.getTime());
  const again = await grade('4-2', false);
  assert.deepEqual([again.due, again.reps, again.lapses], ['2027-01-03', 1, 0]);
  await page.clock.runFor(72 * 3600000); // the morning of 2027-01-05, when 4-1 is due
  const second = await grade('4-1', true);
  assert.equal(second.due, '2027-01-19');
  assert.ok(second.stability > good.stability);
  const lapse = await grade('4-1', false); // forgotten on the day of its last review
  assert.deepEqual([lapse.reps, lapse.lapses], [3, 1]);
  assert.deepEqual((await stored(page)).reviews['4-1'], lapse, 'each grade is stored');

  // "严格" asks for 95 %: the second Good of a new card comes after 6 days instead of 14.
  await page.click('nav button:nth-child(3)');
  assert.equal(await page.getAttribute('[data-retention="0.9"]', 'aria-pressed'), 'true');
  await page.click('.retention-choices button:has-text("严格")');
  assert.equal(await page.evaluate(() => localStorage.getItem('reviewRetention')), '0.95');
  assert.equal(await page.getAttribute('[data-retention="0.95"]', 'aria-pressed'), 'true');
  await page.evaluate(() => { state.days['2027-01-04'] = ['4-3']; });
  const strict = await grade('4-3', true);
  await page.clock.runFor(Date.parse(strict.due + 'T10:00:00+08:00') - (await page.evaluate(() => Date.now())));
  assert.equal(Math.round((Date.parse((await grade('4-3', true)).due) - Date.parse(strict.due)) / 86400000), 6);
  assert.deepEqual(page.errors, []);
});

test('merging two records keeps per word the card of the later review', async () => {
  // [word key, this record's card, the other record's card, the card kept ("mine", "theirs" or null)]
  const mine = card('2027-01-10', '2027-01-01');
  const theirs = card('2027-01-20', '2027-01-02', { reps: 5 });
  const cases = [
    ['0-1', mine, theirs, 'theirs'],
    ['0-2', theirs, mine, 'mine'],
    ['0-3', mine, undefined, 'mine'],
    ['0-4', undefined, theirs, 'theirs'],
    ['0-5', mine, { ...mine, reps: 9 }, 'theirs'], // a tie: the record merged in wins
    ['0-6', mine, { ...theirs, difficulty: 11 }, 'mine'], // no card: dropped
  ];
  const side = (n) => Object.fromEntries(cases.filter((c) => c[n]).map((c) => [c[0], c[n]]));
  const days = { '2026-12-20': cases.map((c) => c[0]) };
  const page = await env.open({ time: NOW, storage: { study: record(0, 0, { days, reviews: side(1) }) } });
  await page.evaluate((other) => mergeRecord(normaliseStudy(other)), record(0, 0, { days, reviews: side(2) }));
  const merged = (await stored(page)).reviews;
  for (const [key, a, b, kept] of cases) assert.deepEqual(merged[key], kept === 'mine' ? a : b, key);
});

test('the review walk by keyboard: reveal, remember, forget, the repeat and the summary', async () => {
  const days = { '2026-12-28': ['3-4'], '2026-12-30': ['5-6'], '2027-01-01': ['0-7'], '2027-01-02': ['0-8'] };
  const page = await env.open({ time: NOW, storage: { study: record(0, 8, { days }) } });
  const words = await page.evaluate(() => ['3-4', '5-6', '0-7'].map((k) => {
    const [b, i] = k.split('-').map(Number);
    return { word: books[b][i][0], book: bookNames[b], meaning: displayMeanings(b, i).join('') };
  }));
  const shown = () => page.evaluate(() => ({
    word: document.querySelector('.review-walk h1')?.textContent ?? null,
    head: document.querySelector('.review-head small')?.textContent ?? null,
    meaning: document.querySelector('.review-walk .study-meaning')?.hidden === false
      ? document.querySelector('.review-walk .study-meaning').textContent : null,
    sound: Boolean(document.querySelector('.review-walk .sound')),
  }));

  assert.equal(await page.isVisible('#review-due'), true);
  assert.equal(await page.textContent('#review-due'), '待复习 3');
  await page.click('#review-due');
  // The head counts the words still to go; a forgotten word joining the end never counts it back.
  assert.deepEqual(await shown(), { word: words[0].word, head: '还剩 3 个 · ' + words[0].book, meaning: null, sound: true });

  await page.keyboard.press('2'); // nothing to answer before the meanings show
  assert.equal((await shown()).head, '还剩 3 个 · ' + words[0].book);
  await page.keyboard.press(' ');
  assert.equal((await shown()).meaning, words[0].meaning);
  await page.keyboard.press('2');

  assert.deepEqual([(await shown()).word, (await shown()).head], [words[1].word, '还剩 2 个 · ' + words[1].book]);
  await page.keyboard.press(' ');
  await page.keyboard.press('ArrowLeft');
  assert.deepEqual([(await shown()).word, (await shown()).head], [words[2].word, '还剩 2 个 · ' + words[2].book]);
  await page.keyboard.press(' ');
  await page.keyboard.press('ArrowRight');

  // The forgotten word comes once more at the end; its repeat is not stored again.
  assert.deepEqual(await shown(), { word: words[1].word, head: '还剩 1 个 · ' + words[1].book, meaning: null, sound: true });
  await page.keyboard.press(' ');
  await page.keyboard.press('1');
  assert.equal(await page.textContent('.review-summary'), '本次复习 3 个，记得 2 个');

  const saved = await stored(page);
  assert.deepEqual(Object.fromEntries(Object.entries(saved.reviews).map(([k, c]) => [k, [c.due, c.reps]])), {
    '3-4': ['2027-01-05', 1], '5-6': ['2027-01-03', 1], '0-7': ['2027-01-05', 1],
  });
  assert.deepEqual(saved.days, days, 'a review confirms nothing');

  await page.click('#review-back');
  await page.waitForSelector('main.study-page');
  assert.equal(await page.isVisible('#review-due'), false);
  await page.click('#next'); // a position saved by the study page keeps the review steps
  assert.deepEqual((await stored(page)).reviews, saved.reviews);
  // At midnight the date check brings back the forgotten word and the word confirmed today.
  await page.clock.runFor('14:00:01');
  assert.equal(await page.textContent('#review-due'), '待复习 2');
  assert.deepEqual(page.errors, []);
});

test('"结束复习" ends the walk with the summary so far and keeps what was answered', async () => {
  const days = { '2026-12-28': ['3-4'], '2026-12-30': ['5-6'], '2027-01-01': ['0-7'] };
  const page = await env.open({ time: NOW, storage: { study: record(0, 8, { days }) } });
  await page.click('#review-due');
  await page.keyboard.press(' ');
  await page.keyboard.press('2');
  await page.click('#review-end');
  assert.equal(await page.textContent('.review-summary'), '本次复习 1 个，记得 1 个');
  assert.deepEqual(Object.keys((await stored(page)).reviews), ['3-4']);
  await page.click('#review-back');
  assert.equal(await page.textContent('#review-due'), '待复习 2');
  assert.deepEqual(page.errors, []);
});
