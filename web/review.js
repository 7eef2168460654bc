'use strict';
// Review scheduled by FSRS (the ts-fsrs library, loaded before this script as the global
// `FSRS`): which confirmed words are due, the count on the study page and the review walk.
// A confirmed word without a card is a new card, first due the day after its confirmation; each
// review makes the library's next card, kept in state.reviews (word key -> card, below). Cards
// are synced, merged per word by the later review, and travel with a backup.

// A stored card: `due` the date key it is due on, `stability`, `difficulty`, `reps`, `lapses`
// and `state` as the library has them, `last` the time of its last review in milliseconds.
// The library schedules in whole days: every date goes to it as that date's UTC midnight.
const CARD_FIELDS = ['due', 'stability', 'difficulty', 'reps', 'lapses', 'state', 'last'];

// Desired retention: what the learner picks under "复习强度", kept on this device only.
const RETENTION_KEY = 'reviewRetention';
const RETENTIONS = [[0.8, '轻松'], [0.85, '适中'], [0.9, '标准'], [0.95, '严格']];
const DEFAULT_RETENTION = 0.9;

// ---- Dates ----

// The date key `days` local days after the date key `key`.
function dateAfter(key, days) {
  const [y, m, d] = key.split('-').map(Number);
  return dateKey(new Date(y, m - 1, d + days));
}

// A date key as the library's day (its UTC midnight), and back.
function libraryDay(key) {
  const [y, m, d] = key.split('-').map(Number);
  return new Date(Date.UTC(y, m - 1, d));
}

function libraryDayKey(date) {
  return zeroPad(date.getUTCFullYear(), 4) + '-' + zeroPad(date.getUTCMonth() + 1) + '-' + zeroPad(date.getUTCDate());
}

// The time of the local midnight that starts the date key `key`.
function dayStart(key) {
  const [y, m, d] = key.split('-').map(Number);
  return new Date(y, m - 1, d).getTime();
}

// ---- Word keys ----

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

// ---- Cards ----

// The bounds the cloud service holds a card to; a card beyond them would fail every sync.
const MAX_STABILITY = 100000;
const MAX_CARD_COUNT = 1000000;

function isCount(v) {
  return Number.isInteger(v) && v >= 0;
}

function isCard(card) {
  return isPlainObject(card) && typeof card.due === 'string' && DATE_KEY_PATTERN.test(card.due) &&
    Number.isFinite(card.stability) && card.stability > 0 && card.stability <= MAX_STABILITY &&
    Number.isFinite(card.difficulty) && card.difficulty >= 1 && card.difficulty <= 10 &&
    isCount(card.reps) && card.reps <= MAX_CARD_COUNT && isCount(card.lapses) && card.lapses <= MAX_CARD_COUNT &&
    [0, 1, 2, 3].includes(card.state) && Number.isSafeInteger(card.last) && card.last >= 0;
}

// An entry of the fixed steps this page scheduled by before (a word confirmed on d was due
// d + 1, 2, 4, 7, 15 and 30 days on): { step, due, on }, `on` the date of its last review.
const OLD_STEPS = 6;

function isStepEntry(entry) {
  return isPlainObject(entry) && isCount(entry.step) &&
    typeof entry.on === 'string' && DATE_KEY_PATTERN.test(entry.on) &&
    (entry.step >= OLD_STEPS || (typeof entry.due === 'string' && DATE_KEY_PATTERN.test(entry.due)));
}

// A step entry as a card due on the same date, with the gap to that date as its stability
// (at retention 0.9 the library's interval equals the stability) and the library's first
// difficulty for what the last review was: forgotten at step 0, remembered above. A word past
// every step was never due again; its card is due after the library's longest interval.
function cardOfStepEntry(entry) {
  const passed = entry.step >= OLD_STEPS;
  const due = passed ? dateAfter(entry.on, FSRS.default_maximum_interval) : entry.due;
  const gap = Math.round((libraryDay(due) - libraryDay(entry.on)) / 86400000);
  return { due, stability: Math.max(gap, 1), difficulty: firstDifficulty(entry.step === 0 ? FSRS.Rating.Again : FSRS.Rating.Good),
           reps: Math.max(entry.step, 1), lapses: entry.step === 0 ? 1 : 0, state: FSRS.State.Review,
           last: dayStart(entry.on) };
}

// The difficulty the library gives a new card at its first grade (the same on every date).
const firstDifficulties = new Map();

function firstDifficulty(rating) {
  if (!firstDifficulties.has(rating)) {
    const day = libraryDay('2000-01-01');
    firstDifficulties.set(rating, roundCard(scheduler().next(FSRS.createEmptyCard(day), day, rating).card.difficulty));
  }
  return firstDifficulties.get(rating);
}

// The review map of a loaded record: its cards, step entries as cards, without what is
// neither. The due dates are then read without checking each card again.
function validReviews(map) {
  const out = {};
  for (const key of Object.keys(map)) {
    const entry = map[key];
    if (isCard(entry)) setOwn(out, key, cardFields(entry));
    else if (isStepEntry(entry)) setOwn(out, key, cardOfStepEntry(entry));
  }
  return out;
}

function cardFields(card) {
  const out = {};
  for (const field of CARD_FIELDS) out[field] = card[field];
  return out;
}

// The library rounds to 8 places; 4 keep the schedule's days and a smaller record.
function roundCard(x) {
  return Math.round(x * 10000) / 10000;
}

function storedRetention() {
  let value = NaN;
  try {
    value = Number(localStorage.getItem(RETENTION_KEY));
  } catch (_) {
    // storage unreadable: the default
  }
  return RETENTIONS.some(([r]) => r === value) ? value : DEFAULT_RETENTION;
}

// The library's scheduler at the chosen retention: whole days (no short-term learning steps,
// which count in minutes) and no random spread, so a grade always gives the same due date.
const fsrsCache = { retention: NaN, scheduler: null };

function scheduler() {
  const retention = storedRetention();
  if (fsrsCache.retention !== retention) {
    fsrsCache.scheduler = FSRS.fsrs(FSRS.generatorParameters({
      request_retention: retention, enable_short_term: false, enable_fuzz: false }));
    fsrsCache.retention = retention;
  }
  return fsrsCache.scheduler;
}

// The card of a word as the library takes it: its stored card, or a new one due the day after
// its confirmation when it has none or when it was confirmed again after its last review.
function libraryCard(key, confirmed) {
  const card = ownValue(state.reviews, key);
  if (card === undefined || card.last < dayStart(confirmed)) return FSRS.createEmptyCard(libraryDay(dateAfter(confirmed, 1)));
  return { due: libraryDay(card.due), stability: card.stability, difficulty: card.difficulty, elapsed_days: 0,
           scheduled_days: 0, reps: card.reps, lapses: card.lapses, learning_steps: 0, state: card.state,
           last_review: libraryDay(dateKey(new Date(card.last))) };
}

// The words of every book due for review on `today`, oldest due first; with `countOnly`, just
// how many there are (what the study page shows on every redraw).
function dueReviews(today = dateKey(), { countOnly = false } = {}) {
  const byConfirmation = new Map(); // confirmation date -> [its local midnight, a new card's due]
  const due = [];
  let count = 0;
  for (const [key, confirmed] of lastConfirmed()) {
    let dates = byConfirmation.get(confirmed);
    if (dates === undefined) byConfirmation.set(confirmed, dates = [dayStart(confirmed), dateAfter(confirmed, 1)]);
    const card = ownValue(state.reviews, key);
    const when = card !== undefined && card.last >= dates[0] ? card.due : dates[1];
    if (when > today || !isWordKey(key)) continue;
    count++;
    if (countOnly) continue;
    const { b, i } = entryOfKey(key);
    due.push({ key, b, i, confirmed, due: when });
  }
  if (countOnly) return count;
  return due.sort((x, y) => (x.due < y.due ? -1 : x.due > y.due ? 1 : 0));
}

// One review of a confirmed word graded by the library, "记得" as Good and "忘了" as Again, on
// today's date; the card is stored and goes out with the next sync.
function recordReview(item, remembered) {
  const next = scheduler().next(libraryCard(item.key, item.confirmed), libraryDay(dateKey()),
                                remembered ? FSRS.Rating.Good : FSRS.Rating.Again).card;
  if (!isPlainObject(state.reviews)) state.reviews = {};
  setOwn(state.reviews, item.key, {
    due: libraryDayKey(next.due), stability: roundCard(next.stability), difficulty: roundCard(next.difficulty),
    reps: next.reps, lapses: next.lapses, state: next.state, last: Date.now(),
  });
  save();
}

// Two review maps joined per word: the card of the later review wins, the other map's on a
// tie (so a device takes the service's card, and a record takes a restored one's); what is no
// card is dropped.
function mergeReviews(mine, other) {
  const out = {};
  for (const map of [mine, other]) {
    if (!isPlainObject(map)) continue;
    for (const key of Object.keys(map)) {
      const card = map[key];
      const held = ownValue(out, key);
      if (isCard(card) && (held === undefined || card.last >= held.last)) setOwn(out, key, cardFields(card));
    }
  }
  return out;
}

// Cards travel to and from the service as arrays of the fields in CARD_FIELDS' order. Only
// cards of word keys go: the service refuses a sync with any other key, which would stop every
// later sync of the record.
function syncedCards(map) {
  const out = {};
  if (!isPlainObject(map)) return out;
  for (const key of Object.keys(map)) if (isWordKey(key)) setOwn(out, key, CARD_FIELDS.map((f) => map[key][f]));
  return out;
}

function cardsOfSync(map) {
  const out = {};
  for (const key of Object.keys(map)) {
    const list = map[key];
    if (!isWordKey(key) || !Array.isArray(list) || list.length !== CARD_FIELDS.length) continue;
    const card = Object.fromEntries(CARD_FIELDS.map((f, n) => [f, list[n]]));
    if (isCard(card)) setOwn(out, key, card);
  }
  return out;
}

// ---- "复习强度": the desired retention, a row of the account tab ----

function addRetentionRow(prefs) {
  const row = document.createElement('div');
  row.className = 'appearance retention';
  row.innerHTML = '<span id="retention-label">复习强度</span><div class="retention-choices" role="group" ' +
    'aria-labelledby="retention-label">' +
    RETENTIONS.map(([value, label]) => '<button type="button" data-retention="' + value + '" title="记住约 ' +
      Math.round(value * 100) + '%">' + label + '</button>').join('') +
    '</div>';
  for (const button of row.querySelectorAll('button')) {
    button.addEventListener('click', () => chooseRetention(Number(button.dataset.retention)));
  }
  prefs.append(row);
  markRetention();
}

// A refused write (storage full) leaves the stored choice as it was.
function chooseRetention(value) {
  try {
    if (value === DEFAULT_RETENTION) localStorage.removeItem(RETENTION_KEY);
    else localStorage.setItem(RETENTION_KEY, String(value));
  } catch (_) {
    // not stored
  }
  markRetention();
}

function markRetention() {
  const chosen = storedRetention();
  for (const button of document.querySelectorAll('.retention-choices button')) {
    button.setAttribute('aria-pressed', String(Number(button.dataset.retention) === chosen));
  }
}

// ---- The count on the study page ----

function addReviewCount() {
  const button = document.createElement('button');
  button.type = 'button';
  button.id = 'review-due';
  button.addEventListener('click', reviewView);
  page.querySelector('#today-count').after(button);
  addDictationButtons();
  showReviewCount();
}

function showReviewCount() {
  const button = document.getElementById('review-due');
  if (!button) return;
  const n = dueReviews(dateKey(), { countOnly: true });
  button.textContent = '待复习 ' + n;
  button.hidden = n === 0;
  showDictationCount(n);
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
