// Checks the generated data members of the web content set against the invariants of the word
// books and the pronunciation pack. Independent of the generator's code on purpose: it has its
// own frame parser and reads the members only as shipped.
//
//   node validate.mjs <content-dir>
//
// LANJIAN_TEST_JOBS caps the parallel clip decodes (default 4).
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { spawn } from 'node:child_process';

const dir = process.argv[2];
if (!dir) {
  console.error('usage: node validate.mjs <content-dir>');
  process.exit(2);
}
const jobs = Math.max(1, Number(process.env.LANJIAN_TEST_JOBS) || 4);

// Book names and sizes: book ids and entry indexes are stored keys, so the sizes are fixed.
const BOOKS = [
  ['大学英语四级', 4544], ['大学英语六级', 3992], ['考研', 5056], ['专四', 4340], ['专八', 12410],
  ['雅思', 5275], ['托福', 10377], ['GRE', 9984], ['GMAT', 3312], ['SAT', 4463], ['商务英语', 2825],
  ['初中', 1991], ['高中', 3753], ['人教小学三年级', 134], ['人教小学四年级', 186], ['人教小学五年级', 283],
  ['人教小学六年级', 233], ['人教初中七年级', 880], ['人教初中八年级', 878], ['人教初中九年级', 551],
  ['人教高中', 3538], ['北师高中', 3193], ['外研社初中', 2033],
];
const HEADWORD_CHARS = /^[A-Za-z0-9 !'()\-./=?çéáàèíóúüñ’…⋯Ⅱ（）]+$/u;
const DISPLAY_LINE = /^[a-z]+\. \S/;
const CJK = /[\u3400-\u9fff\uf900-\ufaff]/;
// A second part of speech left inside a line's text ("具体的；实质性的n.混凝土").
const INNER_TAG = /[\u3400-\u9fff）](?:n|v|vt|vi|adj|adv|prep|pron|conj)\.\s*[\u3400-\u9fff]/;
// A surname or personal-name reading ("（Adore）人名", followed by "（法）阿多尔").
const NAME_READING = /^（[A-Za-z][^（）]*）人名$/;
const TRANSLITERATION = /^（[^（）]+）[^（）]+$/;
const GLOSS_KEY = /^(\d+)-(\d+)-(\d+)-(\d+)$/;

const failures = [];
const fail = (msg) => { if (failures.length < 200) failures.push(msg); };
const check = (ok, msg) => { if (!ok) fail(msg); return ok; };

const read = (name) => fs.readFileSync(path.join(dir, name));
const readText = (name) => read(name).toString('utf8');

// A data script is exactly one global constant whose value is a JSON literal.
function dataScript(name, constName, text = readText(name)) {
  const m = text.match(/^const ([A-Za-z_$][\w$]*) = ([\s\S]*);\n?$/);
  if (!check(m && m[1] === constName, `${name}: not one "const ${constName} = <JSON>;"`)) return null;
  try {
    return JSON.parse(m[2]);
  } catch (e) {
    fail(`${name}: value is not a JSON literal (${e.message})`);
    return null;
  }
}

function compareCodePoints(a, b) {
  const x = [...a], y = [...b];
  for (let i = 0; i < Math.min(x.length, y.length); i++) {
    const d = x[i].codePointAt(0) - y[i].codePointAt(0);
    if (d) return d;
  }
  return x.length - y.length;
}

// ---------------------------------------------------------------------------------------------
// Word books
const books = dataScript('words.js', 'books');
const shortMeanings = dataScript('short-meanings.js', 'shortMeanings');
const bookNames = dataScript('book-names.js', 'bookNames');
const glossMap = dataScript('gloss-map.js', 'glossMap');

check(JSON.stringify(bookNames) === JSON.stringify(BOOKS.map((b) => b[0])), 'bookNames: not the 23 names in id order');
const distinct = new Set();
// Headwords with a Chinese meaning in some book: their display senses must all have Chinese.
const translated = new Set();
for (const book of books ?? []) for (const e of book) if (Array.isArray(e?.[2]) && e[2].some((l) => CJK.test(l))) translated.add(e[0]);
// Round and square brackets each pair up, no closer before its opener.
function bracketsPair(text) {
  for (const [open, close] of [['(（', ')）'], ['[【', ']】']]) {
    let depth = 0;
    for (const c of text) {
      if (open.includes(c)) depth++;
      if (close.includes(c) && --depth < 0) return false;
    }
    if (depth) return false;
  }
  return true;
}
if (check(Array.isArray(books) && books.length === 23, 'books: not 23 books') &&
    check(Array.isArray(shortMeanings) && shortMeanings.length === 23, 'shortMeanings: not 23 books')) {
  books.forEach((book, b) => {
    check(book.length === BOOKS[b][1], `book ${b}: ${book.length} entries, expected ${BOOKS[b][1]}`);
    check(shortMeanings[b].length === book.length, `book ${b}: ${shortMeanings[b].length} display entries for ${book.length} entries`);
    const seen = new Set();
    book.forEach((entry, i) => {
      const at = `book ${b} entry ${i}`;
      if (!check(Array.isArray(entry) && entry.length === 3, `${at}: not [headword, phonetic, meanings]`)) return;
      const [word, phonetic, full] = entry;
      if (check(typeof word === 'string', `${at}: headword not a string`)) {
        check(word.length >= 1 && [...word].length <= 31, `${at}: headword ${JSON.stringify(word)} not 1 to 31 characters`);
        check(word === word.trim() && !word.includes('  '), `${at}: headword ${JSON.stringify(word)} has stray spaces`);
        check(HEADWORD_CHARS.test(word) && /[A-Za-z]/.test(word), `${at}: headword ${JSON.stringify(word)} has characters no headword has`);
        check(!seen.has(word), `${at}: headword ${JSON.stringify(word)} twice in the book`);
        seen.add(word);
        distinct.add(word);
        if (i > 0) {
          const prev = book[i - 1][0];
          check(compareCodePoints(prev.toLowerCase(), word.toLowerCase()) <= 0,
            `${at}: ${JSON.stringify(word)} sorts before ${JSON.stringify(prev)}`);
        }
      }
      if (check(typeof phonetic === 'string', `${at}: phonetic not a string`)) {
        check(!/^\s*[/[]|[/\]]\s*$/.test(phonetic), `${at}: phonetic ${JSON.stringify(phonetic)} keeps its slashes or brackets`);
        check(phonetic === phonetic.trim(), `${at}: phonetic has stray spaces`);
        check(!phonetic.includes('；') && !/[ˈˌ][\s)]/.test(phonetic),
          `${at}: phonetic ${JSON.stringify(phonetic)} has a full-width separator or a stress mark before no syllable`);
      }
      check(Array.isArray(full) && full.length >= 1 && full.length <= 10 &&
        full.every((l) => typeof l === 'string' && l.trim() !== ''), `${at}: full meanings not 1 to 10 texts`);
      const display = shortMeanings[b][i];
      if (check(Array.isArray(display) && display.length >= 1 && display.length <= 6, `${at}: not 1 to 6 display lines`)) {
        const senses = [];
        for (const line of display) {
          if (!check(typeof line === 'string' && DISPLAY_LINE.test(line), `${at}: display line ${JSON.stringify(line)} is not "tag. text"`)) continue;
          const text = line.slice(line.indexOf('. ') + 2);
          const pieces = text.split('；');
          senses.push(...pieces);
          check(text === text.trim() && pieces.every((s) => s.trim() !== ''),
            `${at}: display line ${JSON.stringify(line)} has an empty sense`);
          check(pieces.every((s) => CJK.test(s)) || !translated.has(word),
            `${at}: display line ${JSON.stringify(line)} has a sense without Chinese`);
          check(bracketsPair(text), `${at}: display line ${JSON.stringify(line)} has unpaired brackets`);
          check(!INNER_TAG.test(text), `${at}: display line ${JSON.stringify(line)} holds a second part of speech`);
        }
        check(!senses.some((s) => NAME_READING.test(s)) || senses.every((s) => NAME_READING.test(s) || TRANSLITERATION.test(s)),
          `${at}: display ${JSON.stringify(display)} shows a name reading beside other senses`);
      }
    });
  });

  // Rows the page relies on.
  check(books[0][0]?.[0] === 'a', 'book 0 entry 0 is not "a"');
  check(books[20][0]?.[0] === '(be) bound to (do)' && books[20][0][1] === '', 'book 20 entry 0 is not "(be) bound to (do)" without phonetic');
  check(books[2].some((e) => e[0] === 'April') && books[2].some((e) => e[0] === 'april'), 'book 2 lacks the case pair April/april');
  check(books[12][1902]?.[0] === 'like', 'book 12 entry 1902 is not "like"');

  // Gloss remap: same book and entry, line and sense 0 or 1, every new key an existing sense.
  if (check(glossMap && typeof glossMap === 'object' && !Array.isArray(glossMap), 'glossMap: not an object')) {
    for (const [from, to] of Object.entries(glossMap)) {
      const a = from.match(GLOSS_KEY), z = String(to).match(GLOSS_KEY);
      if (!check(a && z, `glossMap: ${from} -> ${to} is not a gloss key pair`)) continue;
      check(a[1] === z[1] && a[2] === z[2], `glossMap: ${from} -> ${to} moves to another entry`);
      check([a[3], a[4], z[3], z[4]].every((n) => n === '0' || n === '1'), `glossMap: ${from} -> ${to} moves beyond line or sense 1`);
      const line = shortMeanings[Number(z[1])]?.[Number(z[2])]?.[Number(z[3])];
      const senses = line ? line.slice(line.indexOf('. ') + 2).split('；') : [];
      check(Number(z[4]) < senses.length, `glossMap: ${to} names no sense of today's display meanings`);
    }
  }
}

const license = readText('LICENSE.txt');
check(/BSD 3-Clause/.test(license) && /Redistribution and use/.test(license), 'LICENSE.txt: not the BSD 3-Clause text');
const source = readText('source.txt');
check(source.trim().split('\n').length === 1 && /https:\/\/\S+/.test(source) && /\.json/.test(source),
  'source.txt: not one line naming the repository and the files taken');

// ---------------------------------------------------------------------------------------------
// Pronunciation pack
const pack = read('american.clips');
const indexText = readText('american-index.json');
let index = null;
try { index = JSON.parse(indexText); } catch (e) { fail(`american-index.json: ${e.message}`); }
// human-audio.js ends with the credits line of the synthetic clips (checked by voice.test.mjs).
const credits = dataScript('human-audio.js', 'humanAudioCredits',
  readText('human-audio.js').replace(/\nconst syntheticCredit = "[^"\n]*";\n$/, '\n'));
let synthetic = null;
try { synthetic = JSON.parse(readText('synthetic.json')); } catch (e) { fail(`synthetic.json: ${e.message}`); }

// MPEG-2 Layer III, 24 kbit/s, 16 kHz, mono, no CRC, original, no emphasis: 108-byte frames.
function syntheticFrames(clip) {
  const out = [];
  for (let pos = 0; pos < clip.length; pos += 108) {
    if (pos + 4 > clip.length) return `truncated header at byte ${pos}`;
    const [b0, b1, b2, b3] = clip.subarray(pos, pos + 4);
    if (b0 !== 0xff || (b1 & 0xe0) !== 0xe0) return `no frame sync at byte ${pos}`;
    if (((b1 >> 3) & 3) !== 2 || ((b1 >> 1) & 3) !== 1) return `frame at ${pos} is not MPEG-2 Layer III`;
    if ((b1 & 1) !== 1) return `frame at ${pos} has a CRC`;
    if (b2 >> 4 !== 3 || ((b2 >> 2) & 3) !== 2) return `frame at ${pos} is not 24 kbit/s at 16 kHz`;
    if (((b2 >> 1) & 1) !== 0) return `frame at ${pos} is padded`;
    if (b3 >> 6 !== 3) return `frame at ${pos} is not mono`;
    if (((b3 >> 2) & 1) !== 1 || (b3 & 3) !== 0) return `frame at ${pos}: original flag or emphasis wrong`;
    if (pos + 108 > clip.length) return `clip ends inside the frame at byte ${pos}`;
    out.push(pos);
  }
  if (!out.length) return 'empty clip';
  // A Xing/Info header frame would sit right after the side information (9 bytes in MPEG-2 mono).
  const tag = clip.toString('latin1', 4 + 9, 4 + 9 + 4);
  if (tag === 'Xing' || tag === 'Info') return 'starts with a Xing/Info header frame';
  return null;
}

const clipsToDecode = new Map();
if (check(index && typeof index === 'object' && !Array.isArray(index), 'american-index.json: not an object')) {
  check(!indexText.includes('\n') && JSON.stringify(index) === indexText, 'american-index.json: not compact JSON on one line');
  let expected = 0;
  for (const [word, pair] of Object.entries(index)) {
    if (!check(Array.isArray(pair) && pair.length === 2 && pair.every(Number.isSafeInteger), `index ${JSON.stringify(word)}: not [offset, length]`)) continue;
    const [offset, length] = pair;
    check(offset === expected, `index ${JSON.stringify(word)}: offset ${offset}, expected ${expected}`);
    expected = offset + length;
    check(distinct.has(word), `index ${JSON.stringify(word)}: no book has this headword`);
    if (offset + length > pack.length) { fail(`index ${JSON.stringify(word)}: range past the pack's end`); continue; }
    const clip = pack.subarray(offset, offset + length);
    const problem = syntheticFrames(clip);
    check(!problem, `clip ${JSON.stringify(word)}: ${problem}`);
    const hash = crypto.createHash('sha1').update(clip).digest('hex');
    if (!clipsToDecode.has(hash)) clipsToDecode.set(hash, { word, clip });
  }
  check(expected === pack.length, `index: clips end at ${expected}, the pack at ${pack.length}`);
  for (const w of distinct) check(Object.hasOwn(index, w), `index: headword ${JSON.stringify(w)} has no clip`);
}

if (check(credits && typeof credits === 'object' && !Array.isArray(credits), 'humanAudioCredits: not an object') &&
    check(Array.isArray(synthetic), 'synthetic.json: not an array') && index) {
  for (const [w, r] of Object.entries(credits)) {
    check(['artist', 'title', 'source', 'license', 'licenseUrl'].every((f) => typeof r?.[f] === 'string' && r[f] !== ''),
      `credit ${JSON.stringify(w)}: not five non-empty text fields`);
    check(!synthetic.includes(w), `headword ${JSON.stringify(w)} is both human and synthetic`);
  }
  for (let i = 1; i < synthetic.length; i++) {
    check(compareCodePoints(synthetic[i - 1], synthetic[i]) < 0, `synthetic.json: ${JSON.stringify(synthetic[i])} out of order or repeated`);
  }
  const union = new Set([...Object.keys(credits), ...synthetic]);
  const keys = Object.keys(index);
  check(union.size === keys.length && keys.every((k) => union.has(k)), 'credits and synthetic list together are not the index keys');
}

const notice = (name) => { try { return readText(name); } catch { fail(`${name} missing`); return ''; } };
check(notice('american-recordings-license.txt').startsWith('\ufeff'), 'american-recordings-license.txt: no byte-order mark');
check(/no .*recordings/i.test(notice('american-recordings-license.txt')), 'american-recordings-license.txt: does not say the edition has no recordings');
check(/no .*recordings/i.test(notice('american-recordings-package.xml')), 'american-recordings-package.xml: does not say the edition has no recordings');
check(/Flite/.test(notice('american-synthetic-notice.txt')) && /"rms"/.test(notice('american-synthetic-notice.txt')),
  'american-synthetic-notice.txt: does not name the engine and voice');

// Every distinct clip must decode on its own.
function decode(clip) {
  return new Promise((resolve) => {
    const child = spawn('lame', ['--decode', '--mp3input', '--quiet', '-', '-'], { stdio: ['pipe', 'pipe', 'ignore'] });
    let bytes = 0;
    child.stdout.on('data', (d) => { bytes += d.length; });
    child.on('error', () => resolve(false));
    child.on('close', (code) => resolve(code === 0 && bytes > 44 + 2 * 1000));
    child.stdin.on('error', () => {});
    child.stdin.end(clip);
  });
}
const queue = [...clipsToDecode.values()];
let next = 0;
await Promise.all(Array.from({ length: jobs }, async () => {
  while (next < queue.length) {
    const { word, clip } = queue[next++];
    check(await decode(clip), `clip ${JSON.stringify(word)}: does not decode on its own`);
  }
}));

const entries = books ? books.reduce((n, b) => n + b.length, 0) : 0;
console.log(`checked ${entries} entries, ${distinct.size} distinct headwords, ${Object.keys(index ?? {}).length} clips ` +
  `(${queue.length} decoded), pack ${pack.length} bytes`);
if (failures.length) {
  console.error(`${failures.length}${failures.length >= 200 ? '+' : ''} problems:\n  ${failures.join('\n  ')}`);
  process.exit(1);
}
console.log('all data invariants hold');
