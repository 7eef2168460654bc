// Checks the shipped examples members: the index is compact JSON whose every entry lies inside the
// pack and tiles it, every record parses as sentences and phrases of English and Chinese text, and
// every key is a headword of the word books.
//
//   node check-examples.mjs <content-dir>
import { CJK, findings, members } from './members.mjs';

const [dir] = process.argv.slice(2);
if (!dir) {
  console.error('usage: node check-examples.mjs <content-dir>');
  process.exit(2);
}
const { problems, fail, check } = findings();
const { read, readText, dataScript } = members(dir, { fail, check });

const books = dataScript('words.js', 'books') || [];
const headwords = new Set(books.flatMap((b) => b.map(([w]) => w)));
const pack = read('examples.pack');
const indexText = readText('examples-index.json');
let index = null;
try { index = JSON.parse(indexText); } catch (e) { fail(`examples-index.json: ${e.message}`); }

// A record: at least one of "sentences" and "phrases", each a non-empty list of [English, Chinese].
function checkRecord(word, record) {
  const what = () => `examples of ${JSON.stringify(word)}`;
  if (!check(record && typeof record === 'object' && !Array.isArray(record), () => `${what()}: not an object`)) return;
  const keys = Object.keys(record);
  check(keys.length > 0 && keys.every((k) => k === 'sentences' || k === 'phrases'), () => `${what()}: fields ${keys}`);
  for (const k of keys) {
    const list = record[k];
    if (!check(Array.isArray(list) && list.length > 0, () => `${what()}: ${k} empty or not a list`)) continue;
    for (const pair of list) {
      check(Array.isArray(pair) && pair.length === 2 && pair.every((t) => typeof t === 'string' && t === t.trim() && t),
        () => `${what()}: ${k} row ${JSON.stringify(pair)} not two trimmed texts`);
      if (!Array.isArray(pair)) continue;
      check(/[A-Za-z]/.test(pair[0]) && !CJK.test(pair[0]), () => `${what()}: ${k} English ${JSON.stringify(pair[0])}`);
      check(CJK.test(pair[1] ?? ''), () => `${what()}: ${k} Chinese ${JSON.stringify(pair[1])}`);
    }
  }
}

let count = 0;
if (check(index && typeof index === 'object' && !Array.isArray(index), 'examples-index.json: not an object')) {
  check(!indexText.includes('\n') && JSON.stringify(index) === indexText, 'examples-index.json: not compact JSON on one line');
  let expected = 0;
  for (const [word, pair] of Object.entries(index)) {
    count++;
    check(headwords.has(word), () => `examples-index.json: ${JSON.stringify(word)} is no headword of the books`);
    if (!check(Array.isArray(pair) && pair.length === 2 && pair.every(Number.isSafeInteger) && pair[1] > 0,
      () => `examples-index.json ${JSON.stringify(word)}: not [offset, length]`)) continue;
    const [offset, length] = pair;
    check(offset === expected, () => `examples-index.json ${JSON.stringify(word)}: offset ${offset}, expected ${expected}`);
    expected = offset + length;
    if (!check(offset + length <= pack.length, () => `examples-index.json ${JSON.stringify(word)}: past the end of the pack`)) continue;
    let record;
    try {
      record = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(pack.subarray(offset, offset + length)));
    } catch (e) {
      fail(`examples of ${JSON.stringify(word)}: ${e.message}`);
      continue;
    }
    checkRecord(word, record);
  }
  check(expected === pack.length, () => `examples.pack: ${pack.length} bytes, the index covers ${expected}`);
}
check(/english-vocabulary/.test(readText('examples-source.txt')), 'examples-source.txt: does not name the data set');

if (problems.length) {
  console.error(problems.join('\n'));
  process.exit(1);
}
console.log(`examples: ${count} headwords, pack ${pack.length} bytes, all inside the pack and well formed`);
