'use strict';
// Picker benchmark: one search keystroke and one scroll repaint in the picker of the largest
// book (book 4, 12,410 entries), in headless chromium against lanjian-server on the real data.
// Each figure is printed as a ratio to a bare loop over the same entries, measured in the same
// run, together with the absolute time against the 16 ms frame.
//
//   LANJIAN_SERVER=build/host/server/lanjian-server node bench/web/picker.js

const { withBrowser, installTimer } = require('./page');

const BOOK = 4;
const ROUNDS = 40;           // timed repetitions of each operation (the median is reported)
const QUERIES = ['a', 'ab', 'abs', 'tion', 'x', '苹果'];
const FRAME_MS = 16;

async function main() {
  await withBrowser(async (browser, address) => {
    const context = await browser.newContext({ viewport: { width: 900, height: 900 } });
    const page = await context.newPage();
    const pos = new Array(23).fill(0);
    await page.addInitScript((p) => {
      localStorage.setItem('study', JSON.stringify({ book: 4, pos: p }));
    }, pos);
    await page.goto(address);
    await page.waitForSelector('main.study-page');
    await page.click('button.pick');
    await page.waitForSelector('dialog.picker-dialog[open] .strip button');

    await installTimer(page);
    const result = await page.evaluate(({ book, rounds, queries }) => {
      const time = (fn) => benchTime(rounds, fn);
      const entries = books[book];
      const field = document.querySelector('.picker-dialog input[type=search]');
      const grid = document.querySelector('.picker-dialog .nums');

      // The reference: one pass over the same entries, lower-casing and testing each headword.
      let sink = 0;
      const bare = (q) => time(() => {
        for (let i = 0; i < entries.length; i++) if (entries[i][0].toLowerCase().includes(q)) sink++;
      });

      const rows = {};
      for (const q of queries) {
        const reference = bare(q);
        const keystroke = time((k) => {
          field.value = k % 2 ? q : q + ' '; // a change on every round, the same matches
          field.dispatchEvent(new Event('input'));
          void grid.offsetHeight; // include the style and layout of the new cells
        });
        rows[q] = { reference, keystroke, matches: document.querySelectorAll('.strip button').length };
      }

      field.value = '';
      field.dispatchEvent(new Event('input'));
      const reference = bare('a');
      const rowsInGrid = Math.floor(grid.scrollHeight / 68);
      const repaint = time((k) => {
        grid.scrollTop = ((k * 37) % (rowsInGrid - 20) + 20) * 68; // a new first row each time
        grid.dispatchEvent(new Event('scroll'));
        void grid.offsetHeight;
      });
      return { rows, repaint, reference, sink };
    }, { book: BOOK, rounds: ROUNDS, queries: QUERIES });

    const f = (x) => x.toFixed(2);
    console.log('picker of book ' + BOOK + ' (12,410 entries), medians of ' + ROUNDS + ' rounds');
    console.log('query      keystroke ms  bare loop ms  ratio');
    for (const [q, r] of Object.entries(result.rows)) {
      console.log(q.padEnd(10) + ' ' + f(r.keystroke).padStart(12) + '  ' + f(r.reference).padStart(12)
        + '  ' + f(r.keystroke / r.reference).padStart(5) + (r.keystroke <= FRAME_MS ? '' : '  over one frame'));
    }
    console.log('scroll repaint ' + f(result.repaint) + ' ms, bare loop ' + f(result.reference)
      + ' ms, ratio ' + f(result.repaint / result.reference));
  });
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
