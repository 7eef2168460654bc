// Word-book build: turns the vocabulary sources into words.js, short-meanings.js, book-names.js,
// gloss-map.js, LICENSE.txt and source.txt, plus headwords.json (the distinct headwords in
// first-seen order) for the pronunciation build.
//
//   node books.mjs <vocab-dir> <out-dir> <headwords.json>
//
// Output is a pure function of the inputs: no dates, no hash-order dependence, no locale.
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { dictionary as cmu } from 'cmu-pronouncing-dictionary';
import { BOOKS, compareHeadwords } from './lib/books-def.mjs';
import { cleanHeadword, isHeadword, cleanPhonetic, arpabetToIpa, spelledToIpa, espeakToIpa } from './lib/text.mjs';
import { speechText, spelledLetters } from './lib/speech.mjs';
import { displayLines, fullLine, parseLevel8Line, tagOf, taggedRows } from './lib/meanings.mjs';
import { dataScript } from './lib/script.mjs';
import { phrasePhonetic } from './lib/phrases.mjs';

const [vocabDir, outDir, headwordsFile] = process.argv.slice(2);
if (!vocabDir || !outDir || !headwordsFile) {
  console.error('usage: node books.mjs <vocab-dir> <out-dir> <headwords.json>');
  process.exit(2);
}
if (!fs.existsSync(path.join(vocabDir, 'README.md'))) {
  console.error(`lanjian data: vocabulary source folder not found: ${vocabDir}\n` +
    'Set LANJIAN_VOCAB_DIR to the folder holding kylebing-english-vocabulary, word0books, kajweb-dict.');
  process.exit(1);
}

const KYLE = path.join(vocabDir, 'kylebing-english-vocabulary');
const SENTENCE = path.join(KYLE, 'json_original', 'json-sentence');
const SIMPLE = path.join(KYLE, 'json_original', 'json-simple');
const WORD0 = path.join(vocabDir, 'word0books');
const LEVEL8 = path.join(vocabDir, 'kajweb-dict', 'book-txt', 'Level8_2.txt');

const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));

// Every source file read as a list of raw rows { word, phonetic, meanings: [{type, text}] }.
function readSource(source) {
  if (source.kind === 'sentence') {
    return readJson(path.join(SENTENCE, source.file + '.json')).map((e) => ({
      word: e.word, phonetic: e.us || '',
      meanings: (e.translations || []).map((t) => ({ type: t.type, text: t.translation })),
    }));
  }
  if (source.kind === 'simple') {
    // The simple form lacks phonetics; the word0books copy of the same list has them, row for row.
    const rows = readJson(path.join(SIMPLE, source.file + '.json'));
    const phon = new Map();
    for (const e of readJson(path.join(WORD0, source.file + '.json'))) {
      if (!phon.has(e.word) && e.usphone) phon.set(e.word, e.usphone);
    }
    return rows.map((e) => ({
      word: e.word, phonetic: phon.get(e.word) || '',
      meanings: (e.translations || []).map((t) => ({ type: t.type, text: t.translation })),
    }));
  }
  if (source.kind === 'level8') {
    return fs.readFileSync(LEVEL8, 'utf8').split('\n').filter((l) => l.trim() !== '')
      .map(parseLevel8Line);
  }
  throw new Error('unknown source kind ' + source.kind);
}

// Merge each book's files, keeping the first row of every exact (cleaned) headword.
function mergeBooks(report) {
  const merged = [];
  for (const book of BOOKS) {
    const seen = new Map();
    for (const source of book.files) {
      for (const row of readSource(source)) {
        const word = cleanHeadword(row.word);
        if (!isHeadword(word)) {
          report.dropped.push(`${book.id} ${source.file}: ${JSON.stringify(row.word)}`);
          continue;
        }
        // The first row places the entry; later rows of the same headword add their meaning lines
        // (the books repeat a word across their files with different senses).
        const prev = seen.get(word);
        if (!prev) {
          seen.set(word, { word, phonetic: cleanPhonetic(row.phonetic), meanings: [...row.meanings] });
        } else {
          prev.meanings.push(...row.meanings);
          if (!prev.phonetic) prev.phonetic = cleanPhonetic(row.phonetic);
        }
      }
    }
    const entries = [...seen.values()].sort((a, b) => compareHeadwords(a.word, b.word));
    merged.push(entries);
    console.log(`[books] ${book.id} ${book.name}: ${entries.length} entries (expected ${book.expected})`);
  }
  return merged;
}

// Machine transcriptions only for single words: a phrase's citation transcription is rarely
// what a learner needs, and the sources leave phrases blank too.
const stripAccents = (w) => w.normalize('NFD').replace(/[\u0300-\u036f]/g, '');
const isSingleWord = (w) => !/\s/.test(w) && /[A-Za-z]/.test(w);
const isAllCaps = (w) => !/[a-z]/.test(w) && /[A-Z].*[A-Z]/.test(w);

// Phonetics of the entries that have none: the same headword in another book, then CMU, then
// espeak-ng (one process for all).
function fillPhonetics(merged, report) {
  const phoneticOf = new Map();
  for (const entries of merged) {
    for (const e of entries) if (e.phonetic && !phoneticOf.has(e.word)) phoneticOf.set(e.word, e.phonetic);
  }
  const wanting = new Set();
  for (const entries of merged) for (const e of entries) if (!e.phonetic && !phoneticOf.has(e.word) && isSingleWord(e.word)) wanting.add(e.word);
  const counts = { fromCmu: 0, fromEspeak: 0, spelled: 0, withPhon: 0, own: 0, total: 0 };
  const needEspeak = [];
  for (const w of [...wanting].sort(compareHeadwords)) {
    // An all-caps headword is said as its clip says it: the letters spelled ("US", never the word
    // "us"), or the words its speech text reads ("OK" as "okay"), transcribed by espeak-ng.
    const letters = spelledLetters(w);
    if (letters) {
      phoneticOf.set(w, spelledToIpa(letters.letters.map((c) => cmu[c.toLowerCase() + '.']), letters.plural));
      counts.spelled++;
      continue;
    }
    if (isAllCaps(w)) { needEspeak.push([w, speechText(w)]); continue; }
    const key = stripAccents(w).toLowerCase().replace(/[’]/g, "'").replace(/[^a-z'\-.]/g, '').replace(/\.$/, '');
    const parts = key.split('-').filter(Boolean);
    const arpa = parts.map((p) => cmu[p]);
    if (parts.length && arpa.every(Boolean)) {
      phoneticOf.set(w, arpa.map(arpabetToIpa).join('-'));
      counts.fromCmu++;
    } else {
      needEspeak.push([w, w]);
    }
  }
  if (needEspeak.length) {
    console.log(`[books] espeak-ng transcribing ${needEspeak.length} words in one batch`);
    const input = needEspeak.map(([, t]) => stripAccents(t).replace(/[^A-Za-z'’\- ]/g, ' ').trim()).join('\n') + '\n';
    const out = execFileSync('espeak-ng', ['-q', '--ipa', '--sep=_', '-v', 'en-us'], { input, encoding: 'utf8' })
      .split('\n');
    needEspeak.forEach(([w], i) => {
      const ipa = espeakToIpa(out[i] || '');
      if (ipa) { phoneticOf.set(w, ipa); counts.fromEspeak++; }
    });
  }
  // Phrases without a phonetic of their own: composed from their words' phonetics.
  const phrases = { composed: 0, empty: 0, missing: new Map() };
  for (const entries of merged) {
    for (const e of entries) {
      if (e.phonetic || phoneticOf.has(e.word) || !/\s/.test(e.word)) continue;
      const { phonetic, missing } = phrasePhonetic(e.word, (w) => phoneticOf.get(w));
      phoneticOf.set(e.word, phonetic);
      if (phonetic) phrases.composed++;
      else phrases.empty++;
      for (const w of missing) phrases.missing.set(w, (phrases.missing.get(w) || 0) + 1);
    }
  }
  counts.phrases = phrases;
  for (const entries of merged) {
    for (const e of entries) {
      counts.total++;
      if (e.phonetic) counts.own++;
      else e.phonetic = phoneticOf.get(e.word) || '';
      if (e.phonetic) counts.withPhon++;
    }
  }
  report.phonetics = counts;
}

function fullLines(e) {
  const lines = [...new Set(e.meanings.map(fullLine).filter(Boolean))];
  return lines.length ? lines.slice(0, 10) : ['—'];
}

// Meanings: full lines as the source has them, display lines normalised. A row with no tag of
// its own borrows one from the rows of the same headword in every book (see guessTag).
function buildMeanings(merged, report) {
  const rowsOf = new Map();
  for (const entries of merged) {
    for (const e of entries) {
      if (!rowsOf.has(e.word)) rowsOf.set(e.word, []);
      rowsOf.get(e.word).push(...taggedRows(e.meanings));
    }
  }
  const books = [], shortMeanings = [];
  for (const entries of merged) {
    books.push(entries.map((e) => [e.word, e.phonetic, fullLines(e)]));
    shortMeanings.push(entries.map((e) => displayLines(e.word, e.meanings, rowsOf.get(e.word))));
  }
  // An entry whose own rows hold no sense worth showing takes the lines of the same headword in the
  // first book that has some.
  const firstLines = new Map();
  for (const [b, entries] of merged.entries()) {
    entries.forEach((e, i) => {
      if (shortMeanings[b][i].length && !firstLines.has(e.word)) firstLines.set(e.word, shortMeanings[b][i]);
    });
  }
  // An entry without a Chinese meaning in any book (the source gives "fiance" for fiance) shows its
  // headword under the tag of its row.
  for (const [b, entries] of merged.entries()) {
    entries.forEach((e, i) => {
      if (shortMeanings[b][i].length) return;
      shortMeanings[b][i] = firstLines.get(e.word) ??
        [`${tagOf(e.meanings.find((m) => tagOf(m.type))?.type) ?? 'n'}. ${e.word}`];
      if (!firstLines.has(e.word)) report.untranslated.push(`${b}/${i} ${e.word}`);
    });
  }
  return { books, shortMeanings };
}

// The members of the web content set; always written, so the build's time stamps see the step as done.
function writeMembers({ books, shortMeanings }) {
  fs.mkdirSync(outDir, { recursive: true });
  const writeMember = (name, text) => fs.writeFileSync(path.join(outDir, name), text);
  writeMember('words.js', dataScript(['books', books]));
  writeMember('short-meanings.js', dataScript(['shortMeanings', shortMeanings]));
  writeMember('book-names.js', dataScript(['bookNames', BOOKS.map((b) => b.name)]));
  // The remap table only ever moved these marks of books 0 and 1; nothing is added to it.
  const glossMap = {
    '0-1215-0-0': '0-1215-1-0',
    '0-1215-1-0': '0-1215-0-0',
    '0-1657-0-0': '0-1657-1-0',
    '0-1657-0-1': '0-1657-1-0',
  };
  writeMember('gloss-map.js', dataScript(['glossMap', glossMap]));
  writeMember('LICENSE.txt', fs.readFileSync(path.join(KYLE, 'LICENSE'), 'utf8'));
  writeMember('source.txt',
    'Word books from the English vocabulary data set https://github.com/KyleBing/english-vocabulary ' +
    '(json_original/json-sentence/*.json, json_original/json-simple/KaoYan_2.json and TOEFL_2.json), ' +
    'with US phonetics of KaoYan_2 and TOEFL_2 from https://github.com/gofxas/word0books (KaoYan_2.json, TOEFL_2.json) ' +
    'and the TEM-8 core list from https://github.com/kajweb/dict (book-txt/Level8_2.txt).\n');
}

// Distinct headwords in first-seen order (book id, then entry) for the pronunciation build.
function writeHeadwords(books) {
  const distinct = [];
  const had = new Set();
  for (const b of books) for (const [w] of b) if (!had.has(w)) { had.add(w); distinct.push(w); }
  fs.writeFileSync(headwordsFile, JSON.stringify(distinct) + '\n');
  return distinct;
}

function printReport({ books, shortMeanings }, distinct, report) {
  const { total, withPhon, own, fromCmu, spelled, fromEspeak } = report.phonetics;
  let lines = 0;
  const perCount = [0, 0, 0, 0, 0, 0, 0];
  for (const b of shortMeanings) for (const d of b) { lines += d.length; perCount[d.length]++; }
  console.log(`[books] ${total} entries, ${distinct.length} distinct headwords, ${lines} display lines ` +
    `(1..6 lines: ${perCount.slice(1).join(' / ')})`);
  console.log(`[books] phonetics: ${withPhon}/${total} entries (${own} own, ${withPhon - own} filled; ` +
    `${fromCmu} words from CMU, ${spelled} spelled from its letter names, ${fromEspeak} from espeak-ng), ` +
    `${total - withPhon} empty`);
  const { phrases } = report.phonetics;
  const missing = [...phrases.missing].sort((a, b) => b[1] - a[1] || compareHeadwords(a[0], b[0]));
  console.log(`[books] phrase phonetics composed from their words: ${phrases.composed} phrases, ` +
    `${phrases.empty} left empty (${missing.length} words with none anywhere, most used: ` +
    `${missing.slice(0, 12).map(([w, n]) => `${w} ${n}`).join(', ')})`);
  for (const d of report.dropped) console.log(`[books] dropped non-headword row: ${d}`);
  if (report.untranslated.length) console.log(`[books] no Chinese meaning in any book: ${report.untranslated.join(', ')}`);
  for (let i = 0; i < BOOKS.length; i++) {
    if (books[i].length !== BOOKS[i].expected) {
      console.log(`[books] NOTE book ${i} ${BOOKS[i].name}: ${books[i].length} entries, table says ${BOOKS[i].expected}`);
    }
  }
}

function main() {
  const report = { dropped: [], untranslated: [] };
  const merged = mergeBooks(report);
  fillPhonetics(merged, report);
  const data = buildMeanings(merged, report);
  writeMembers(data);
  const distinct = writeHeadwords(data.books);
  printReport(data, distinct, report);
}

main();
