'use strict';
// Review benchmark: the due count that every redraw of the study page computes, and the due
// list that starts a review walk, for a learner who has confirmed every entry of every book
// (84,231 word keys over a year of day lists, a third of them with stored review steps), in
// headless chromium against lanjian-server on the real data. Each figure is printed as a ratio
// to a bare loop that only takes each key's last confirmation date into a Map, measured in the
// same run, together with the absolute time against the 16 ms frame.
//
//   LANJIAN_SERVER=build/host/server/lanjian-server node bench/web/review.js

const { withBrowser, openStudyPage } = require('./page');

const ROUNDS = 30; // timed repetitions of each kind (the median is reported)
const FRAME_MS = 16;
const RATIO_TARGET = 4;

async function main() {
  await withBrowser(async (browser, address) => {
    const page = await openStudyPage(browser, address);
    const result = await page.evaluate((rounds) => {
      const time = (fn) => benchTime(rounds, fn);
      // A year of day lists holding every entry once, and review steps for every third word.
      const days = {};
      const reviews = {};
      let n = 0;
      books.forEach((list, b) => list.forEach((_, i) => {
        const date = dateAfter('2026-01-01', n % 365);
        const key = b + '-' + i;
        (days[date] ||= []).push(key);
        if (n % 3 === 0) reviews[key] = { step: n % 6, due: dateAfter(date, 20), on: dateAfter(date, 5) };
        n++;
      }));
      state.days = days;
      state.reviews = validReviews(reviews);
      const today = '2027-01-02';

      let sink = 0;
      const reference = time(() => {
        const last = new Map();
        for (const date of Object.keys(days).sort()) for (const key of days[date]) last.set(key, date);
        sink += last.size;
      });
      let count = 0;
      let listed = 0;
      const counting = time(() => { count = dueReviews(today, { countOnly: true }); });
      const listing = time(() => { listed = dueReviews(today).length; });
      return { words: n, count, listed, reference, counting, listing, sink };
    }, ROUNDS);

    const f = (x) => x.toFixed(2);
    console.log('Review due dates over ' + result.words + ' confirmed words (' + result.count +
                ' due), medians of ' + ROUNDS + ' rounds');
    console.log('kind              ms  bare loop ms  ratio');
    for (const [name, ms] of [['due count', result.counting], ['due list', result.listing]]) {
      const ratio = ms / result.reference;
      const notes = [ms <= FRAME_MS ? '' : 'over one frame', ratio <= RATIO_TARGET ? '' : 'over ' + RATIO_TARGET + 'x']
        .filter(Boolean).join(', ');
      console.log(name.padEnd(12) + ' ' + f(ms).padStart(7) + '  ' + f(result.reference).padStart(12) + '  ' +
                  f(ratio).padStart(5) + (notes ? '  ' + notes : ''));
    }
    if (result.count !== result.listed) throw new Error('the count and the list disagree');
  });
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
