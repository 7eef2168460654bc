'use strict';
// Dictation (听写): the letter marks of a wrong answer, a keyboard-only walk with right, wrong and
// retyped words and its outcome in the review cards, input-method composition, letter case, and
// the walk's controls in every window size.

const test = require('node:test');
const assert = require('node:assert/strict');
const { suite, record, stored } = require('./tools-helpers');

const env = suite();
const NOW = new Date('2027-01-02T10:00:00');

// The words of book 0 at these entries, each confirmed on 2026-12-30 and so due today.
async function openWithDue(entries, extra = {}) {
  const days = { '2026-12-30': entries.map((i) => '0-' + i) };
  const page = await env.open({ time: NOW, storage: { study: record(0, 0, { days }) }, ...extra });
  const words = await page.evaluate((list) => list.map((i) => books[0][i][0]), entries);
  // Count the clips asked for instead of playing them.
  await page.evaluate(() => {
    window.spoken = [];
    Reader.speak = (word) => window.spoken.push(word);
  });
  return { page, words };
}

const shownWord = (page) => page.evaluate(() => {
  const { b, i } = dictation.items[dictation.at] || {};
  return b === undefined ? null : books[b][i][0];
});
const answer = (page) => page.textContent('.dictation-answer');
async function type(page, text) {
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

test('the letters of a wrong answer are marked as wrong, missing or extra', async () => {
  // [typed, word, exact case, marks: a letter as it is, [x] wrong, (x) missing, {x} extra]
  const cases = [
    ['adverb', 'adverb', false, 'adverb'],
    ['advrb', 'adverb', false, 'adv(e)rb'],
    ['adwerb', 'adverb', false, 'ad[v]erb'],
    ['addverb', 'adverb', false, 'a{d}dverb'],
    ['', 'cat', false, '(c)(a)(t)'],
    ['icecream', 'ice cream', false, 'ice( )cream'],
    ['ADVERB', 'adverb', false, 'adverb'],
    ['april', 'April', true, '[A]pril'],
    ['recieve', 'receive', false, 'rec[e][i]ve'], // two letters swapped: both wrong
  ];
  const page = await env.open({ time: NOW });
  const got = await page.evaluate((rows) => rows.map(([typed, word, exact]) => letterMarks(typed, word, exact)
    .map(({ ch, mark }) => ({ ok: ch, wrong: '[' + ch + ']', missing: '(' + ch + ')', extra: '{' + ch + '}' })[mark]).join('')), cases);
  cases.forEach(([typed, word, exact, want], n) => assert.equal(got[n], want, `${typed} for ${word}${exact ? ', exact case' : ''}`));
});

test('a walk by keyboard alone: right, wrong and retyped words, the summary, the missed words again', async () => {
  const { page, words } = await openWithDue([3, 4, 5]);
  assert.equal(await page.textContent('#dictation-due'), '听写 3');
  await page.focus('#dictation-due');
  await page.keyboard.press('Enter');
  assert.equal(await page.textContent('.dictation-walk .review-head small'), '1 / 3 · ' + await page.evaluate(() => bookNames[0]));
  assert.equal(await page.evaluate(() => document.activeElement.id), 'dictation-input');
  const attributes = await page.$eval('#dictation-input', (el) =>
    ['lang', 'autocomplete', 'autocorrect', 'autocapitalize', 'spellcheck'].map((a) => el.getAttribute(a)));
  assert.deepEqual(attributes, ['en', 'off', 'off', 'none', 'false']);
  assert.deepEqual(await page.evaluate(() => spoken), [words[0]], 'the clip plays with the word');

  // ↑ replays and types nothing.
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.inputValue('#dictation-input'), '');
  assert.deepEqual(await page.evaluate(() => spoken), [words[0], words[0]]);
  await type(page, words[0]);

  // Wrong twice, then right: the marks show each time and the word stays until typed right.
  assert.equal(await shownWord(page), words[1]);
  await type(page, words[1] + 'x');
  assert.equal(await shownWord(page), words[1]);
  assert.match(await answer(page), /再输入一遍这个词后继续/);
  assert.equal(await page.$$eval('.dictation-word .letter-extra', (els) => els.map((el) => el.textContent).join('')), 'x');
  assert.equal(await page.inputValue('#dictation-input'), '');
  await type(page, words[1].slice(1));
  assert.equal(await page.$$eval('.dictation-word .letter-missing', (els) => els.length), 1);
  await type(page, words[1]);

  // Blanks around and capitals do not count where the book has one form of the word.
  assert.equal(await shownWord(page), words[2]);
  await type(page, '  ' + words[2].toUpperCase() + ' ');
  assert.equal(await page.textContent('.dictation-summary'), '本次听写 3 个，一次写对 2 个，写错 1 个：');
  assert.deepEqual(await page.$$eval('.dictation-missed b', (els) => els.map((el) => el.textContent)), [words[1]]);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'dictation-again');

  // The missed word counts as "忘了" in its review card: a new card graded Again, due tomorrow.
  const cards = (await stored(page)).reviews;
  assert.deepEqual(Object.keys(cards), ['0-4']);
  assert.deepEqual([cards['0-4'].due, cards['0-4'].reps], ['2027-01-03', 1]);

  // The missed words walked again at once: practice, the card stays as it is.
  await page.keyboard.press('Enter');
  assert.equal(await page.textContent('.dictation-walk .review-head small'), '1 / 1 · ' + await page.evaluate(() => bookNames[0]));
  await type(page, words[1] + 'q');
  await type(page, words[1]);
  assert.equal(await page.textContent('.dictation-summary'), '本次听写 1 个，一次写对 0 个，写错 1 个：');
  assert.deepEqual((await stored(page)).reviews, cards);
  await page.focus('#dictation-back');
  await page.keyboard.press('Enter');
  await page.waitForSelector('main.study-page');
  assert.equal(await page.textContent('#dictation-due'), '听写 2');
  assert.deepEqual(page.errors, []);
});

test('no check while an input method composes; Enter then only ends the composition', async () => {
  const { page, words } = await openWithDue([3]);
  await page.click('#dictation-due');
  await page.keyboard.type(words[0].slice(0, 2));
  await page.dispatchEvent('#dictation-input', 'compositionstart');
  await page.keyboard.press('Enter');
  assert.equal(await answer(page), '');
  assert.equal(await shownWord(page), words[0]);
  await page.dispatchEvent('#dictation-input', 'compositionend');
  await page.keyboard.press('Enter');
  assert.match(await answer(page), /再输入一遍/, 'checked once the composition ended');
});

test('letter case counts where the book holds both forms of a word, and phrases keep their spaces', async () => {
  const page = await env.open({ time: NOW });
  const [pair, phrase] = await page.evaluate(() => {
    let pair = null;
    let phrase = null;
    for (let b = 0; b < books.length && !(pair && phrase); b++) {
      const seen = new Map();
      for (let i = 0; i < books[b].length; i++) {
        const word = books[b][i][0];
        const lower = word.toLowerCase();
        if (!pair && seen.has(lower) && books[b][seen.get(lower)][0] !== word) {
          pair = { b, i, word, other: books[b][seen.get(lower)][0] };
        }
        if (!phrase && /^[a-z]+ [a-z]+$/.test(word)) phrase = { b, i, word };
        seen.set(lower, i);
      }
    }
    return [pair, phrase];
  });
  assert.ok(pair && phrase, 'some book holds a word in two letter cases, and a phrase');
  const outcome = (item, typed) => page.evaluate(({ item, typed }) => {
    startDictation([{ key: item.b + '-' + item.i, b: item.b, i: item.i }], false);
    document.querySelector('#dictation-input').value = typed;
    checkDictation();
    return document.querySelector('.dictation-summary') !== null;
  }, { item, typed });
  assert.equal(await outcome(pair, pair.other), false, `${pair.other} for ${pair.word}`);
  assert.equal(await outcome(pair, pair.word), true);
  assert.equal(await outcome(phrase, phrase.word.replace(' ', '')), false, 'a phrase without its space');
  assert.equal(await outcome(phrase, phrase.word.replace(' ', '   ')), true, 'a run of blanks counts as one');
});

test('every window size keeps the input and the buttons in view, also with the marks shown', async () => {
  const SIZES = ['440x560', '352x448', '293x373', '500x600', '600x520', '360x740', '768x1024', '1024x768',
    '1366x450', '900x420', '1280x800', '1080x760', '1000x700', '700x1000'];
  for (const size of SIZES) {
    const [width, height] = size.split('x').map(Number);
    const page = await env.open({ time: NOW, viewport: { width, height },
      storage: { study: record(1, 3598) } }); // "telecommunications", long enough to wrap
    await page.click('#dictation-book');
    assert.equal(await page.textContent('.dictation-walk .review-head small'),
      '1 / 20 · ' + await page.evaluate(() => bookNames[1]), size);
    for (const stage of ['typing', 'marked']) {
      const out = await page.$$eval('#dictation-input, .dictation-walk button', (els) => els.filter((el) => {
        const r = el.getBoundingClientRect();
        return !(r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth && r.height > 0);
      }).map((el) => el.id));
      assert.deepEqual(out, [], `${size}, ${stage}`);
      await type(page, 'telecomunication');
    }
    await page.close();
  }
});
