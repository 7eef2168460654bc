'use strict';
// Review by the forgetting curve: due dates from the day lists, the steps a review moves a
// word along, the count on the study page and the review walk by keyboard.

const test = require('node:test');
const assert = require('node:assert/strict');
const { suite, record, stored } = require('./tools-helpers');

const env = suite();
const TODAY = '2027-01-02';
const NOW = new Date(TODAY + 'T10:00:00');

// Each case is one word key with the dates that confirmed it, its stored review entry (if any)
// and the date it is due on today, or null when it is not due.
const DUE_CASES = [
  ['confirmed today', '0-1', ['2027-01-02'], undefined, null],
  ['confirmed yesterday', '0-2', ['2027-01-01'], undefined, '2027-01-02'],
  ['confirmed 3 days ago, still due from its first step', '0-3', ['2026-12-30'], undefined, '2026-12-31'],
  ['confirmed 7 days ago', '0-4', ['2026-12-26'], undefined, '2026-12-27'],
  ['confirmed 29 days ago', '0-5', ['2026-12-04'], undefined, '2026-12-05'],
  ['confirmed in the year before, due in this one', '0-6', ['2026-12-31'], undefined, '2027-01-01'],
  ['remembered twice, third step due today', '0-7', ['2026-12-20'], { step: 2, due: '2027-01-02', on: '2026-12-31' }, '2027-01-02'],
  ['remembered, next step still ahead', '0-8', ['2026-12-20'], { step: 3, due: '2027-01-04', on: '2027-01-01' }, null],
  ['forgotten yesterday, due again today', '0-9', ['2026-12-01'], { step: 0, due: '2027-01-02', on: '2027-01-01' }, '2027-01-02'],
  ['every step passed', '0-10', ['2026-10-01'], { step: 6, due: null, on: '2026-12-30' }, null],
  ['confirmed again after its reviews: the schedule starts anew', '1-1', ['2026-12-01', '2027-01-01'],
    { step: 4, due: '2027-01-20', on: '2026-12-20' }, '2027-01-02'],
  ['confirmed twice, reviewed after both', '1-2', ['2026-12-01', '2026-12-10'],
    { step: 4, due: '2027-01-04', on: '2026-12-20' }, null],
  ['a damaged review entry counts as none', '1-3', ['2026-12-20'], { step: 'x', on: 5 }, '2026-12-21'],
  ['a key that names no entry', '0-999999', ['2026-12-20'], undefined, null],
  ['a key that is no word key', '0-1-2', ['2026-12-20'], undefined, null],
  ['another that is none', '3-x', ['2026-12-20'], undefined, null],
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

test('due dates follow the day lists and the stored reviews; oldest due first', async () => {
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

test('"记得" moves a word one step on from today, "忘了" back to the first step', async () => {
  // [step before, remembered, stored entry after], reviewed on TODAY.
  const cases = [
    [0, true, { step: 1, due: '2027-01-03', on: TODAY }],
    [1, true, { step: 2, due: '2027-01-04', on: TODAY }],
    [3, true, { step: 4, due: '2027-01-10', on: TODAY }],
    [4, true, { step: 5, due: '2027-01-17', on: TODAY }],
    [5, true, { step: 6, due: null, on: TODAY }],
    [3, false, { step: 0, due: '2027-01-03', on: TODAY }],
  ];
  const reviews = {};
  cases.forEach(([step], n) => { reviews['2-' + n] = { step, due: '2027-01-01', on: '2026-12-25' }; });
  const days = { '2026-12-01': cases.map((_, n) => '2-' + n) };
  const page = await env.open({ time: NOW, storage: { study: record(0, 0, { days, reviews }) } });
  await page.evaluate((cases) => {
    const items = dueReviews();
    cases.forEach(([, remembered], n) => recordReview(items.find((x) => x.key === '2-' + n), remembered));
  }, cases);
  const after = (await stored(page)).reviews;
  cases.forEach(([step, remembered, want], n) => assert.deepEqual(after['2-' + n], want, step + ' ' + remembered));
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
  assert.deepEqual(saved.reviews, {
    '3-4': { step: 1, due: '2027-01-03', on: TODAY },
    '5-6': { step: 0, due: '2027-01-03', on: TODAY },
    '0-7': { step: 1, due: '2027-01-03', on: TODAY },
  });
  assert.deepEqual(saved.days, days, 'a review confirms nothing');

  await page.click('#review-back');
  await page.waitForSelector('main.study-page');
  assert.equal(await page.isVisible('#review-due'), false);
  await page.click('#next'); // a position saved by the study page keeps the review steps
  assert.deepEqual((await stored(page)).reviews, saved.reviews);
  // At midnight the date check brings the count back: all three and the word confirmed today.
  await page.clock.runFor('14:00:01');
  assert.equal(await page.textContent('#review-due'), '待复习 4');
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
