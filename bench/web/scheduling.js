'use strict';
// Scheduling benchmark: a simulated learner confirms 2,000 words over 60 days and reviews every
// due word each day for 180 days, once under the fixed steps the page scheduled by before (1, 2,
// 4, 7, 15 and 30 days after the confirmation, back to the first step on a lapse, never again
// after the last) and once under FSRS at retention 0.9 through the page's own review.js and the
// ts-fsrs build it ships, run in node's vm with the few page globals it reads. Prints the reviews
// done and the words recalled at the end, side by side, and their ratios.
//
// The learner's memory is not FSRS's model: each word has a seeded difficulty, recall decays as
// (1 + t / (19 h))^-2 with the word's memory strength h in days (a power law of another shape
// than FSRS's), a successful review multiplies h by 1 + 12 (1.2 - R) / difficulty, R the recall
// chance at that moment (more when the recall was harder: the spacing effect; about x4.6 for an
// average word at R = 0.9, the order of growth FSRS's default parameters carry), a lapse cuts
// it to a third. Every random draw is a hash of the
// seed, the word and the day, so both schedulers face the same learner.
//
//   node bench/web/scheduling.js [--seed N] [--words N]

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? Number(args[at + 1]) : fallback;
};
const SEED = option('--seed', 1);
const WORDS = option('--words', 2000);
const LEARNING_DAYS = 60;
const DAYS = 180;
const START = '2026-03-01';
const ROOT = path.join(__dirname, '..', '..');

// ---- The simulated learner ----

// A number in [0, 1) from the seed and two integers (xorshift-multiply hash).
function draw(a, b, salt) {
  let h = (SEED * 0x9e3779b1) ^ (a * 0x85ebca6b) ^ (b * 0xc2b2ae35) ^ (salt * 0x27d4eb2f);
  h = Math.imul(h ^ (h >>> 16), 0x7feb352d);
  h = Math.imul(h ^ (h >>> 15), 0x846ca68b);
  return ((h ^ (h >>> 16)) >>> 0) / 4294967296;
}

function learner() {
  const words = [];
  for (let w = 0; w < WORDS; w++) {
    // Difficulty 0.5 to 2.5, most words near 1.
    const difficulty = 0.5 + 2 * Math.pow(draw(w, 0, 1), 1.6);
    words.push({ difficulty, strength: 0.6 / difficulty, last: -1 });
  }
  return words;
}

function recallChance(word, day) {
  return Math.pow(1 + (day - word.last) / (19 * word.strength), -2);
}

// One review on `day`: whether the word comes back, and what that does to its memory.
function review(word, w, day) {
  const chance = recallChance(word, day);
  const recalled = draw(w, day, 2) < chance;
  if (recalled) word.strength *= 1 + (12 / word.difficulty) * (1.2 - chance);
  else word.strength = Math.max(0.3 / word.difficulty, word.strength * 0.35);
  word.last = day;
  return recalled;
}

// ---- Dates ----

const dayKey = (n) => {
  const d = new Date(START + 'T12:00:00');
  d.setDate(d.getDate() + n);
  return d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0');
};
const confirmDay = (w) => Math.floor((w * LEARNING_DAYS) / WORDS);

// ---- The fixed steps (the reference) ----

function fixedSteps() {
  const OFFSETS = [1, 2, 4, 7, 15, 30];
  const words = learner();
  const cards = words.map(() => ({ step: 0, due: -1 }));
  let reviews = 0;
  for (let day = 0; day < DAYS; day++) {
    words.forEach((word, w) => {
      if (confirmDay(w) === day) {
        word.last = day;
        cards[w] = { step: 0, due: day + OFFSETS[0] };
      }
    });
    words.forEach((word, w) => {
      const card = cards[w];
      if (card.due < 0 || card.due > day || card.step >= OFFSETS.length) return;
      reviews++;
      const was = card.step;
      if (review(word, w, day)) {
        card.step = was + 1;
        card.due = card.step >= OFFSETS.length ? -1 : day + OFFSETS[card.step] - OFFSETS[was];
      } else {
        card.step = 0;
        card.due = day + OFFSETS[0];
      }
    });
  }
  return { reviews, words };
}

// ---- FSRS through the page's review.js ----

function pageScheduler() {
  const clock = { now: 0 };
  class SimDate extends Date {
    constructor(...a) {
      super(...(a.length ? a : [clock.now]));
    }
    static now() {
      return clock.now;
    }
  }
  const store = new Map();
  const zeroPad = (n, width = 2) => String(n).padStart(width, '0');
  const context = {
    Date: SimDate, Math, Number, Object, Array, String, Map, Set, JSON, Error,
    localStorage: { getItem: (k) => (store.has(k) ? store.get(k) : null), setItem: (k, v) => store.set(k, String(v)),
                    removeItem: (k) => store.delete(k) },
    window: { addEventListener() {} },
    document: { querySelector: () => null, querySelectorAll: () => [] },
    DATE_KEY_PATTERN: /^\d{4}-\d{2}-\d{2}$/,
    isPlainObject: (v) => v !== null && typeof v === 'object' && !Array.isArray(v),
    ownValue: (map, key) => (map && Object.hasOwn(map, key) ? map[key] : undefined),
    setOwn: (map, key, value) => Object.defineProperty(map, key, { value, enumerable: true, writable: true, configurable: true }),
    zeroPad,
    dateKey: (d = new SimDate()) => zeroPad(d.getFullYear(), 4) + '-' + zeroPad(d.getMonth() + 1) + '-' + zeroPad(d.getDate()),
    isEntry: (b, i) => b === 0 && Number.isInteger(i) && i >= 0 && i < WORDS,
    save() {},
    state: { days: {}, reviews: {} },
  };
  vm.createContext(context);
  vm.runInContext(fs.readFileSync(path.join(ROOT, 'node_modules/ts-fsrs/dist/index.umd.js'), 'utf8'), context);
  vm.runInContext(fs.readFileSync(path.join(ROOT, 'web/review.js'), 'utf8'), context);
  // The page's functions, with the scheduler's retention left at its default of 0.9.
  return { context, clock, run: (code) => vm.runInContext(code, context) };
}

function fsrsSchedule() {
  const { context, clock, run } = pageScheduler();
  const words = learner();
  let reviews = 0;
  for (let day = 0; day < DAYS; day++) {
    const key = dayKey(day);
    clock.now = new Date(key + 'T09:00:00').getTime();
    words.forEach((word, w) => {
      if (confirmDay(w) !== day) return;
      word.last = day;
      (context.state.days[key] ||= []).push('0-' + w);
    });
    context.today = key;
    for (const item of run('dueReviews(today)')) {
      const w = item.i;
      reviews++;
      context.item = item;
      context.remembered = review(words[w], w, day);
      run('recordReview(item, remembered)');
    }
  }
  return { reviews, words };
}

// ---- Side by side ----

function recalledAtEnd(words) {
  let expected = 0;
  let drawn = 0;
  words.forEach((word, w) => {
    const chance = recallChance(word, DAYS);
    expected += chance;
    if (draw(w, DAYS, 3) < chance) drawn++;
  });
  return { expected, drawn };
}

const fixed = fixedSteps();
const fsrs = fsrsSchedule();
const version = JSON.parse(fs.readFileSync(path.join(ROOT, 'node_modules/ts-fsrs/package.json'), 'utf8')).version;
const rows = [['fixed steps', fixed], ['FSRS 0.9 (ts-fsrs ' + version + ')', fsrs]].map(([name, r]) => {
  const end = recalledAtEnd(r.words);
  return { name, reviews: r.reviews, expected: end.expected, drawn: end.drawn };
});
console.log(`${WORDS} words confirmed over ${LEARNING_DAYS} days, reviewed daily for ${DAYS} days (seed ${SEED})`);
console.log('scheduler'.padEnd(26) + 'reviews'.padStart(9) + 'recalled'.padStart(10) + 'expected'.padStart(10));
for (const r of rows) {
  console.log(r.name.padEnd(26) + String(r.reviews).padStart(9) + String(r.drawn).padStart(10) + r.expected.toFixed(1).padStart(10));
}
const [a, b] = rows;
console.log(`FSRS / fixed: reviews ${(b.reviews / a.reviews).toFixed(3)}, recalled ${(b.drawn / a.drawn).toFixed(3)}`);
const holds = b.drawn >= a.drawn && b.reviews < a.reviews;
console.log(holds ? 'FSRS recalls at least as many with fewer reviews' : 'FSRS does NOT recall as many with fewer reviews');
process.exitCode = holds ? 0 : 1;
