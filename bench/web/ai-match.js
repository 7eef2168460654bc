'use strict';
// AI tab benchmark: the local match scan that builds the candidate list of an AI query, over
// every entry of every book (84,231 entries), in headless chromium against lanjian-server on the
// real data. Each figure is printed as a ratio to a bare loop over the same entries (lower-case
// each headword and test it for the query), measured in the same run, together with the absolute
// time against the 16 ms frame.
//
//   LANJIAN_SERVER=build/host/server/lanjian-server node bench/web/ai-match.js

const { withBrowser, openStudyPage } = require('./page');

const ROUNDS = 40; // timed repetitions of each query (the median is reported)
// One letter, a common prefix, a Chinese sense, and a query that matches nothing.
const QUERIES = ['a', 'pre', '放弃', 'zzqx'];
const FRAME_MS = 16;
const RATIO_TARGET = 4;

async function main() {
  await withBrowser(async (browser, address) => {
    const page = await openStudyPage(browser, address);
    const result = await page.evaluate(({ rounds, queries }) => {
      const time = (fn) => benchTime(rounds, fn);
      let sink = 0;
      const rows = {};
      for (const q of queries) {
        const term = q.toLowerCase();
        const reference = time(() => {
          for (let b = 0; b < books.length; b++) {
            const entries = books[b];
            for (let i = 0; i < entries.length; i++) if (entries[i][0].toLowerCase().includes(term)) sink++;
          }
        });
        let lines = 0;
        const scan = time(() => {
          const list = aiMatches(q);
          lines = list ? list.split('\n').length : 0;
        });
        rows[q] = { reference, scan, lines };
      }
      const entries = books.reduce((n, book) => n + book.length, 0);
      return { rows, entries, sink };
    }, { rounds: ROUNDS, queries: QUERIES });

    const f = (x) => x.toFixed(2);
    console.log('AI tab match scan over ' + result.entries + ' entries, medians of ' + ROUNDS + ' rounds');
    console.log('query      scan ms  bare loop ms  ratio  lines');
    for (const [q, r] of Object.entries(result.rows)) {
      const ratio = r.scan / r.reference;
      const notes = [r.scan <= FRAME_MS ? '' : 'over one frame', ratio <= RATIO_TARGET ? '' : 'over ' + RATIO_TARGET + 'x']
        .filter(Boolean).join(', ');
      console.log(q.padEnd(10) + ' ' + f(r.scan).padStart(7) + '  ' + f(r.reference).padStart(12)
        + '  ' + f(ratio).padStart(5) + '  ' + String(r.lines).padStart(5) + (notes ? '  ' + notes : ''));
    }
  });
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
