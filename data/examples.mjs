// Examples build: the example sentences and phrases of every headword, out of the word books'
// sentence sources, as examples.pack (the records' JSON texts back to back), examples-index.json
// (headword -> [offset, length] in the pack) and examples-source.txt (where they come from).
//
//   node examples.mjs <vocab-dir> <headwords.json> <out-dir>
//
// Output is a pure function of the inputs, like the books.
import fs from 'node:fs';
import path from 'node:path';
import { BOOKS } from './lib/books-def.mjs';
import { cleanHeadword, isHeadword } from './lib/text.mjs';
import { CAPS, exampleRecord, packRecords } from './lib/examples.mjs';

const [vocabDir, headwordsFile, outDir] = process.argv.slice(2);
if (!vocabDir || !headwordsFile || !outDir) {
  console.error('usage: node examples.mjs <vocab-dir> <headwords.json> <out-dir>');
  process.exit(2);
}
const SENTENCE = path.join(vocabDir, 'kylebing-english-vocabulary', 'json_original', 'json-sentence');
const headwords = JSON.parse(fs.readFileSync(headwordsFile, 'utf8'));
const known = new Set(headwords);

// Every headword's source rows, books in id order and each book's files in order: only the
// sentence sources carry examples.
function gather() {
  const rows = new Map();
  for (const book of BOOKS) {
    for (const source of book.files) {
      if (source.kind !== 'sentence') continue;
      const file = path.join(SENTENCE, source.file + '.json');
      for (const e of JSON.parse(fs.readFileSync(file, 'utf8'))) {
        const word = cleanHeadword(e.word);
        if (!isHeadword(word) || !known.has(word)) continue;
        if (!rows.has(word)) rows.set(word, { sentences: [], phrases: [] });
        const r = rows.get(word);
        for (const s of e.sentences || []) r.sentences.push([s.sentence, s.translation]);
        for (const p of e.phrases || []) r.phrases.push([p.phrase, p.translation]);
      }
    }
  }
  return rows;
}

const percentile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))];

function main() {
  const rows = gather();
  const records = [];
  const dropped = new Map();
  let repeated = 0;
  const kept = { sentences: [], phrases: [] };
  for (const word of headwords) {
    if (!rows.has(word)) continue;
    const got = exampleRecord(rows.get(word));
    for (const d of got.dropped) {
      const key = `${d.kind}: ${d.reason}`;
      dropped.set(key, (dropped.get(key) || 0) + 1);
    }
    repeated += got.repeated;
    if (!got.record) continue;
    records.push([word, got.record]);
    for (const kind of ['sentences', 'phrases']) if (got.record[kind]) kept[kind].push(got.record[kind].length);
  }
  const { pack, index } = packRecords(records);
  fs.mkdirSync(outDir, { recursive: true });
  fs.writeFileSync(path.join(outDir, 'examples.pack'), pack);
  fs.writeFileSync(path.join(outDir, 'examples-index.json'), JSON.stringify(index));
  fs.writeFileSync(path.join(outDir, 'examples-source.txt'),
    'Example sentences and phrases (examples.pack) from the English vocabulary data set ' +
    'https://github.com/KyleBing/english-vocabulary (json_original/json-sentence/*.json, the fields ' +
    '"sentences" and "phrases"), under the BSD 3-Clause licence in LICENSE.txt; cleaned, repeats ' +
    `removed and at most ${CAPS.sentences} sentences and ${CAPS.phrases} phrases kept per headword.\n`);

  let chars = 0;
  for (const [, r] of records) for (const list of Object.values(r)) for (const [en, zh] of list) chars += en.length + zh.length;
  console.log(`[examples] ${records.length} of ${headwords.length} headwords have examples: ` +
    `${kept.sentences.length} with sentences, ${kept.phrases.length} with phrases; ` +
    `${chars} characters, pack ${pack.length} bytes, index ${Buffer.byteLength(JSON.stringify(index))} bytes`);
  console.log(`[examples] caps: ${CAPS.sentences} sentences, ${CAPS.phrases} phrases; ${repeated} repeated rows merged`);
  for (const kind of ['sentences', 'phrases']) {
    const all = rows.size ? [...rows.values()].map((r) => new Set(r[kind].map(([en]) => String(en).toLowerCase().trim())).size).filter(Boolean).sort((a, b) => a - b) : [];
    console.log(`[examples] distinct ${kind} per headword before the cap: median ${percentile(all, 0.5)}, ` +
      `75th ${percentile(all, 0.75)}, 90th ${percentile(all, 0.9)}, most ${all[all.length - 1]}`);
  }
  for (const [key, n] of [...dropped].sort()) console.log(`[examples] dropped ${n} rows, ${key}`);
}

main();
