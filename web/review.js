'use strict';
// Review by the forgetting curve: which confirmed words are due, the count on the study page
// and the review walk. What is due follows from the day lists alone, so a word confirmed on one
// device is due on all of them; the outcome of each review is kept in state.reviews
// (word key -> { step, due, on }), stored with persistStudy, and never leaves the device.

// A word confirmed on date d is due for review d + 1, 2, 4, 7, 15 and 30 days later.
const REVIEW_OFFSETS = [1, 2, 4, 7, 15, 30];

// ---- Due dates ----

// The date key `days` local days after the date key `key`.
function dateAfter(key, days) {
  const [y, m, d] = key.split('-').map(Number);
  return dateKey(new Date(y, m - 1, d + days));
}

// The book id and entry index of a word key, or null when it names no entry.
function entryOfKey(key) {
  if (!isWordKey(key)) return null;
  const dash = key.indexOf('-');
  return { b: digitsValue(key, 0, dash), i: digitsValue(key, dash + 1, key.length) };
}

// Whether a text is a word key that names an entry. Runs for every confirmed word on every
// redraw of the study page, so it reads the digits itself and allocates nothing.
function isWordKey(key) {
  if (typeof key !== 'string' || key.length > 16) return false;
  const dash = key.indexOf('-');
  if (dash < 1 || dash === key.length - 1) return false;
  return isEntry(digitsValue(key, 0, dash), digitsValue(key, dash + 1, key.length));
}

// The number the decimal digits of text[from, to) write, or -1 when another character is there.
function digitsValue(text, from, to) {
  let n = 0;
  for (let k = from; k < to; k++) {
    const digit = text.charCodeAt(k) - 48;
    if (digit < 0 || digit > 9) return -1;
    n = n * 10 + digit;
  }
  return n;
}

// Every word key of the day lists with the last date that confirmed it.
function lastConfirmed() {
  const dates = new Map();
  for (const date of Object.keys(state.days).sort()) {
    for (const key of state.days[date]) dates.set(key, date);
  }
  return dates;
}

function isReviewEntry(entry) {
  return isPlainObject(entry) && Number.isInteger(entry.step) && entry.step >= 0 &&
    typeof entry.on === 'string' && DATE_KEY_PATTERN.test(entry.on) &&
    (entry.step >= REVIEW_OFFSETS.length || (typeof entry.due === 'string' && DATE_KEY_PATTERN.test(entry.due)));
}

// The review map of a loaded record: its review entries, without what is not one. The due
// dates are then read without checking each entry again.
function validReviews(map) {
  const out = {};
  for (const key of Object.keys(map)) if (isReviewEntry(map[key])) setOwn(out, key, map[key]);
  return out;
}

// Where a word stands in its schedule: `step` reviews passed, the next one due on `due`
// (null once all are passed). A confirmation after the last review starts the schedule anew.
function reviewOf(key, confirmed) {
  const entry = ownValue(state.reviews, key);
  if (entry !== undefined && entry.on >= confirmed) return entry;
  return { step: 0, due: dateAfter(confirmed, REVIEW_OFFSETS[0]) };
}

// The words of every book due for review on `today`, oldest due first; with `countOnly`, just
// how many there are (what the study page shows on every redraw).
function dueReviews(today = dateKey(), { countOnly = false } = {}) {
  const firstDue = new Map(); // confirmation date -> the date of its first review
  const due = [];
  let count = 0;
  for (const [key, confirmed] of lastConfirmed()) {
    const entry = ownValue(state.reviews, key);
    let when;
    if (entry !== undefined && entry.on >= confirmed) {
      if (entry.step >= REVIEW_OFFSETS.length) continue;
      when = entry.due;
    } else {
      when = firstDue.get(confirmed);
      if (when === undefined) firstDue.set(confirmed, when = dateAfter(confirmed, REVIEW_OFFSETS[0]));
    }
    if (when > today || !isWordKey(key)) continue;
    count++;
    if (countOnly) continue;
    const { b, i } = entryOfKey(key);
    due.push({ key, b, i, confirmed, due: when });
  }
  if (countOnly) return count;
  return due.sort((x, y) => (x.due < y.due ? -1 : x.due > y.due ? 1 : 0));
}

// "记得" moves a word to its next step, keeping the gaps of the schedule from today;
// "忘了" puts it back to the first step, due again tomorrow.
function recordReview(item, remembered) {
  const today = dateKey();
  const was = reviewOf(item.key, item.confirmed).step;
  const step = remembered ? was + 1 : 0;
  const gap = remembered ? REVIEW_OFFSETS[step] - REVIEW_OFFSETS[was] : REVIEW_OFFSETS[0];
  const due = step >= REVIEW_OFFSETS.length ? null : dateAfter(today, gap);
  if (!isPlainObject(state.reviews)) state.reviews = {};
  setOwn(state.reviews, item.key, { step, due, on: today });
  storeStudy();
}

// Two review maps joined: for a word in both, the entry of the later review wins (the other
// map's on a tie); entries that are not review entries are dropped.
function mergeReviews(mine, other) {
  const out = {};
  for (const map of [mine, other]) {
    if (!isPlainObject(map)) continue;
    for (const key of Object.keys(map)) {
      const entry = map[key];
      const held = ownValue(out, key);
      if (isReviewEntry(entry) && (held === undefined || entry.on >= held.on)) setOwn(out, key, entry);
    }
  }
  return out;
}

// ---- The count on the study page ----

function addReviewCount() {
  const button = document.createElement('button');
  button.type = 'button';
  button.id = 'review-due';
  button.addEventListener('click', reviewView);
  page.querySelector('#today-count').after(button);
  showReviewCount();
}

function showReviewCount() {
  const button = document.getElementById('review-due');
  if (!button) return;
  const n = dueReviews(dateKey(), { countOnly: true });
  button.textContent = '待复习 ' + n;
  button.hidden = n === 0;
}

// ---- The review walk ----

// The walk while it shows: its queue (a forgotten word comes once more at the end), the place
// in it, whether the meanings show, and the outcome so far. The walk shows how many words are
// still to go, which a forgotten word joining the end leaves as it was: it never counts back.
const walk = { items: [], at: 0, revealed: false, reviewed: 0, remembered: 0 };

function reviewView() {
  Object.assign(walk, { items: dueReviews(), at: 0, revealed: false, reviewed: 0, remembered: 0 });
  showReviewWord();
}

function showReviewWord() {
  tab(0);
  setStudyTab(false);
  if (walk.at >= walk.items.length) {
    showReviewSummary();
    return;
  }
  page.innerHTML = reviewWordMarkup(walk.items[walk.at]);
  page.querySelector('#review-reveal').addEventListener('click', revealReview);
  page.querySelector('#review-forgot').addEventListener('click', () => answerReview(false));
  page.querySelector('#review-knew').addEventListener('click', () => answerReview(true));
  page.querySelector('#review-end').addEventListener('click', showReviewSummary);
}

function reviewWordMarkup({ b, i }) {
  const [word, phonetic] = books[b][i];
  const label = phonetic ? '/' + esc(phonetic) + '/\u3000' : '';
  return '<main class="review-walk">' +
      '<div class="review-head"><b>复习</b><small>还剩 ' + (walk.items.length - walk.at) + ' 个 · ' +
        esc(bookNames[b]) + '</small><button type="button" id="review-end">结束复习</button></div>' +
      '<article class="study-stage">' +
        '<div class="study-word"><h1>' + esc(word) + '</h1>' + audio(b, i, label) + '</div>' +
        '<div class="study-meaning" hidden><h2>' + displayMeanings(b, i).map(esc).join('<br>') + '</h2></div>' +
      '</article>' +
      '<footer class="actions">' +
        '<button type="button" id="review-reveal">显示释义</button>' +
        '<button type="button" id="review-forgot" hidden>忘了</button>' +
        '<button type="button" id="review-knew" hidden>记得</button>' +
      '</footer>' +
    '</main>';
}

function revealReview() {
  walk.revealed = true;
  page.querySelector('.review-walk .study-meaning').hidden = false;
  page.querySelector('#review-reveal').hidden = true;
  page.querySelector('#review-forgot').hidden = false;
  page.querySelector('#review-knew').hidden = false;
}

// Only a word's first showing in the walk counts and is stored; its repeat is practice.
function answerReview(remembered) {
  if (!walk.revealed) return;
  const item = walk.items[walk.at];
  if (!item.repeat) {
    recordReview(item, remembered);
    walk.reviewed++;
    if (remembered) walk.remembered++;
    else walk.items.push({ ...item, repeat: true });
  }
  walk.at++;
  walk.revealed = false;
  showReviewWord();
}

function showReviewSummary() {
  page.innerHTML = '<main class="review-walk review-done"><h1 class="review-summary"></h1>' +
    '<button type="button" id="review-back">返回学习</button></main>';
  page.querySelector('.review-summary').textContent =
    '本次复习 ' + walk.reviewed + ' 个，记得 ' + walk.remembered + ' 个';
  page.querySelector('#review-back').addEventListener('click', render);
}

// Space reveals, 1 or ← "忘了", 2 or → "记得"; held keys, shortcuts, dialogs and fields are left alone.
const REVIEW_KEYS = { ' ': '#review-reveal', 1: '#review-forgot', ArrowLeft: '#review-forgot',
                      2: '#review-knew', ArrowRight: '#review-knew' };

function reviewKey(e) {
  if (!document.querySelector('.review-walk') || e.repeat || e.ctrlKey || e.metaKey || e.altKey) return;
  if (document.querySelector('dialog[open]') || e.target.closest?.('input, textarea, select')) return;
  const target = Object.hasOwn(REVIEW_KEYS, e.key) ? page.querySelector(REVIEW_KEYS[e.key]) : null;
  if (!target) return;
  e.preventDefault();
  if (!target.hidden) target.click();
}

window.addEventListener('keydown', reviewKey);
