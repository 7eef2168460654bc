'use strict';
// Dictation (听写): the clip plays, the learner types the spelling and Enter checks it. Started
// beside "待复习" on the due words, or from the study page on the next 20 words of the current
// book from its position. A wrong answer shows the word with the wrong, missing and extra letters
// marked, is typed once more before going on, and counts as "忘了" in the word's review card.

const DICTATION_BOOK_WORDS = 20;

// The walk while it shows: its words ({ key, b, i }), the place in it, whether the word on show
// was missed and must be typed again, whether an input method is composing, whether outcomes go
// into the review cards (not when the missed words are walked again), and the outcome so far.
const dictation = { items: [], at: 0, retyping: false, composing: false, records: true, missed: [], rightFirst: 0 };

// ---- Starting ----

// The study page's two entries: "听写 N" beside "待复习 N" (shown while words are due, with the
// same count) and "听写" after the order toggle, on the current book.
function addDictationButtons() {
  const due = document.createElement('button');
  due.type = 'button';
  due.id = 'dictation-due';
  due.addEventListener('click', dictateDue);
  page.querySelector('#review-due').after(due);
  const book = document.createElement('button');
  book.type = 'button';
  book.id = 'dictation-book';
  book.textContent = '听写';
  book.title = '从当前位置起听写本书 ' + DICTATION_BOOK_WORDS + ' 个词';
  book.addEventListener('click', dictateBook);
  page.querySelector('.order-toggle').after(book);
}

function showDictationCount(n) {
  const button = document.getElementById('dictation-due');
  if (!button) return;
  button.textContent = '听写 ' + n;
  button.hidden = n === 0;
}

function dictateDue() {
  startDictation(dueReviews().map(({ key, b, i }) => ({ key, b, i })), true);
}

function dictateBook() {
  const b = state.book;
  const count = books[b].length;
  const items = [];
  for (let s = orderIndex(b, state.pos[b]); s < count && items.length < DICTATION_BOOK_WORDS; s++) {
    const i = wordAt(b, s);
    items.push({ key: b + '-' + i, b, i });
  }
  startDictation(items, true);
}

function startDictation(items, records) {
  Object.assign(dictation, { items, at: 0, retyping: false, composing: false, records, missed: [], rightFirst: 0 });
  showDictationWord();
}

// ---- Comparing ----

// Which lower-case headwords a book holds in more than one letter case ("April", "april"):
// there the case counts. Built once per book, when a walk first needs it.
const caseForms = new Map();

function caseMatters(b, word) {
  if (!caseForms.has(b)) {
    const forms = new Map();
    for (const [headword] of books[b]) {
      const lower = headword.toLowerCase();
      if (!forms.has(lower)) forms.set(lower, new Set());
      forms.get(lower).add(headword);
    }
    const twoCases = new Set();
    for (const [lower, set] of forms) if (set.size > 1) twoCases.add(lower);
    caseForms.set(b, twoCases);
  }
  return caseForms.get(b).has(word.toLowerCase());
}

// What the learner typed as compared: blanks around it dropped, a run of blanks inside one space.
function typedText(value) {
  return value.trim().replace(/\s+/g, ' ');
}

function sameSpelling(typed, word, exactCase) {
  return exactCase ? typed === word : typed.toLowerCase() === word.toLowerCase();
}

// The letters of `word` against what was typed, by the fewest edits: each { ch, mark } with mark
// "ok", "wrong" (another letter was typed in its place), "missing" (left out), or "extra" (a
// typed letter the word does not have, `ch` being that letter).
function letterMarks(typed, word, exactCase) {
  const a = Array.from(typed);
  const w = Array.from(word);
  const same = (x, y) => (exactCase ? x === y : x.toLowerCase() === y.toLowerCase());
  // cost[p][q]: edits between the first p typed letters and the first q letters of the word.
  const cost = Array.from({ length: a.length + 1 }, (_, p) => Array.from({ length: w.length + 1 }, (_, q) => (p === 0 ? q : q === 0 ? p : 0)));
  for (let p = 1; p <= a.length; p++) {
    for (let q = 1; q <= w.length; q++) {
      cost[p][q] = Math.min(cost[p - 1][q - 1] + (same(a[p - 1], w[q - 1]) ? 0 : 1), cost[p - 1][q] + 1, cost[p][q - 1] + 1);
    }
  }
  const marks = [];
  for (let p = a.length, q = w.length; p > 0 || q > 0;) {
    if (p > 0 && q > 0 && cost[p][q] === cost[p - 1][q - 1] + (same(a[p - 1], w[q - 1]) ? 0 : 1)) {
      marks.push({ ch: w[q - 1], mark: same(a[p - 1], w[q - 1]) ? 'ok' : 'wrong' });
      p--;
      q--;
    } else if (q > 0 && cost[p][q] === cost[p][q - 1] + 1) {
      marks.push({ ch: w[q - 1], mark: 'missing' });
      q--;
    } else {
      marks.push({ ch: a[p - 1], mark: 'extra' });
      p--;
    }
  }
  return marks.reverse();
}

function marksMarkup(marks) {
  return marks.map(({ ch, mark }) => {
    const text = ch === ' ' ? '\u2423' : esc(ch);
    if (mark === 'ok') return '<span>' + esc(ch) + '</span>';
    if (mark === 'extra') return '<del class="letter-extra" title="多写的字母">' + text + '</del>';
    return '<mark class="letter-' + mark + '" title="' + (mark === 'wrong' ? '写错的字母' : '漏写的字母') + '">' + text + '</mark>';
  }).join('');
}

// ---- The walk ----

function showDictationWord() {
  tab(0);
  setStudyTab(false);
  if (dictation.at >= dictation.items.length) {
    showDictationSummary();
    return;
  }
  const { b, i } = dictation.items[dictation.at];
  dictation.retyping = false;
  dictation.composing = false;
  page.innerHTML = dictationMarkup(b, i);
  const input = page.querySelector('#dictation-input');
  input.addEventListener('keydown', dictationKey);
  input.addEventListener('compositionstart', () => { dictation.composing = true; });
  input.addEventListener('compositionend', () => { dictation.composing = false; });
  page.querySelector('#dictation-replay').addEventListener('click', replayDictation);
  page.querySelector('#dictation-check').addEventListener('click', checkDictation);
  page.querySelector('#dictation-end').addEventListener('click', showDictationSummary);
  input.focus();
  speak(b, i);
}

function dictationMarkup(b, i) {
  return '<div class="dictation-walk">' +
      '<div class="review-head"><b>听写</b><small>' + (dictation.at + 1) + ' / ' + dictation.items.length +
        ' · ' + esc(bookNames[b]) + '</small><button type="button" id="dictation-end">结束</button></div>' +
      '<article class="dictation-stage">' +
        '<p class="dictation-meaning">' + displayMeanings(b, i).map(esc).join('<br>') + '</p>' +
        // An English field that leaves the letters as typed: no correction, capitals or suggestions.
        '<input id="dictation-input" type="text" lang="en" autocomplete="off" autocorrect="off" ' +
          'autocapitalize="none" spellcheck="false" enterkeyhint="done" aria-label="输入听到的单词">' +
        '<p class="dictation-answer" role="status" aria-live="polite"></p>' +
      '</article>' +
      '<footer class="actions">' +
        '<button type="button" id="dictation-replay" aria-keyshortcuts="ArrowUp">重播 ↑</button>' +
        '<button type="button" id="dictation-check">检查 ↵</button>' +
      '</footer>' +
    '</div>';
}

// Enter checks, ↑ replays (a key that types nothing); nothing while an input method composes,
// where Enter only ends the composition.
function dictationKey(e) {
  if (e.isComposing || dictation.composing || e.keyCode === 229) return;
  if (e.key === 'Enter' && !e.repeat) {
    e.preventDefault();
    checkDictation();
  } else if (e.key === 'ArrowUp') {
    e.preventDefault();
    replayDictation();
  } else if (e.key === 'Escape') {
    e.preventDefault();
    showDictationSummary();
  }
}

function replayDictation() {
  const item = dictation.items[dictation.at];
  if (item) speak(item.b, item.i);
  page.querySelector('#dictation-input')?.focus();
}

function checkDictation() {
  const item = dictation.items[dictation.at];
  const input = page.querySelector('#dictation-input');
  if (!item || !input) return;
  const word = books[item.b][item.i][0];
  const typed = typedText(input.value);
  const exactCase = caseMatters(item.b, word);
  if (sameSpelling(typed, word, exactCase)) {
    if (!dictation.retyping) dictation.rightFirst++;
    dictation.at++;
    showDictationWord();
    return;
  }
  if (!dictation.retyping) {
    dictation.retyping = true;
    dictation.missed.push(item);
    if (dictation.records) forgetInReview(item.key);
  }
  const answer = page.querySelector('.dictation-answer');
  answer.innerHTML = '<span class="dictation-word">' + marksMarkup(letterMarks(typed, word, exactCase)) + '</span>' +
    '<small>再输入一遍这个词后继续</small>';
  input.value = '';
  input.focus();
}

// A missed word counts as "忘了" in its review card, when it is a confirmed word.
function forgetInReview(key) {
  const confirmed = lastConfirmed().get(key);
  if (confirmed !== undefined) recordReview({ key, confirmed }, false);
}

function showDictationSummary() {
  tab(0);
  setStudyTab(false);
  // Words answered, counting one ended while it was being typed again.
  const done = Math.min(dictation.at + (dictation.retyping ? 1 : 0), dictation.items.length);
  const missed = dictation.missed;
  page.innerHTML = '<div class="dictation-walk dictation-done">' +
      '<p class="dictation-summary"></p>' +
      (missed.length ? '<ul class="dictation-missed">' + missed.map(({ b, i }) =>
        '<li><b lang="en">' + esc(books[b][i][0]) + '</b><span>' + displayMeanings(b, i).map(esc).join('；') + '</span></li>').join('') +
        '</ul>' : '') +
      '<div class="dictation-next">' +
        (missed.length ? '<button type="button" id="dictation-again">再听写错词</button>' : '') +
        '<button type="button" id="dictation-back">返回学习</button>' +
      '</div>' +
    '</div>';
  page.querySelector('.dictation-summary').textContent =
    '本次听写 ' + done + ' 个，一次写对 ' + dictation.rightFirst + ' 个' + (missed.length ? '，写错 ' + missed.length + ' 个：' : '');
  page.querySelector('#dictation-back').addEventListener('click', render);
  const again = page.querySelector('#dictation-again');
  if (again) again.addEventListener('click', () => startDictation(missed.slice(), false));
  (again || page.querySelector('#dictation-back')).focus();
}
