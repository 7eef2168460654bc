// The word-book checks of the data check, on a worker thread of their own: the entries of every
// book, the book names and the provenance files. The display meanings are checked beside them
// (check-meanings.mjs); what joins the two comes through the main thread: the number of display
// entries per book, and the display lines with a sense without Chinese, which are faults only for
// headwords that have a Chinese meaning somewhere.
// Posts { problems, distinct, entries } (distinct: every headword of every book, once).
import { parentPort, workerData } from 'node:worker_threads';
import { BOOKS, CJK, compareCodePoints, findings, members } from './members.mjs';

const { problems, fail, check } = findings();
const { readText, dataScript } = members(workerData.dir, { fail, check });
const fromMeanings = new Promise((resolve) => parentPort.once('message', resolve));

const HEADWORD_CHARS = /^[A-Za-z0-9 !'()\-./=?çéáàèíóúüñ’…⋯Ⅱ（）]+$/u;

const books = dataScript('words.js', 'books');
const bookNames = dataScript('book-names.js', 'bookNames');

check(JSON.stringify(bookNames) === JSON.stringify(BOOKS.map((b) => b[0])), 'bookNames: not the 23 names in id order');
const distinct = new Set();

const booksOk = check(Array.isArray(books) && books.length === 23, 'books: not 23 books');
if (booksOk) {
  books.forEach((book, b) => {
    check(book.length === BOOKS[b][1], () => `book ${b}: ${book.length} entries, expected ${BOOKS[b][1]}`);
    const seen = new Set();
    book.forEach((entry, i) => {
      const at = `book ${b} entry ${i}`;
      if (!check(Array.isArray(entry) && entry.length === 3, () => `${at}: not [headword, phonetic, meanings]`)) return;
      const [word, phonetic, full] = entry;
      if (check(typeof word === 'string', () => `${at}: headword not a string`)) {
        check(word.length >= 1 && (word.length <= 31 || [...word].length <= 31), () => `${at}: headword ${JSON.stringify(word)} not 1 to 31 characters`);
        check(word === word.trim() && !word.includes('  '), () => `${at}: headword ${JSON.stringify(word)} has stray spaces`);
        check(HEADWORD_CHARS.test(word) && /[A-Za-z]/.test(word), () => `${at}: headword ${JSON.stringify(word)} has characters no headword has`);
        check(!seen.has(word), () => `${at}: headword ${JSON.stringify(word)} twice in the book`);
        seen.add(word);
        distinct.add(word);
        if (i > 0) {
          const prev = book[i - 1][0];
          check(compareCodePoints(prev.toLowerCase(), word.toLowerCase()) <= 0,
            () => `${at}: ${JSON.stringify(word)} sorts before ${JSON.stringify(prev)}`);
        }
      }
      if (check(typeof phonetic === 'string', () => `${at}: phonetic not a string`)) {
        check(!/^\s*[/[]|[/\]]\s*$/.test(phonetic), () => `${at}: phonetic ${JSON.stringify(phonetic)} keeps its slashes or brackets`);
        check(phonetic === phonetic.trim(), () => `${at}: phonetic has stray spaces`);
        check(!phonetic.includes('；') && !/[ˈˌ][\s)]/.test(phonetic),
          () => `${at}: phonetic ${JSON.stringify(phonetic)} has a full-width separator or a stress mark before no syllable`);
      }
      check(Array.isArray(full) && full.length >= 1 && full.length <= 10 &&
        full.every((l) => typeof l === 'string' && l.trim() !== ''), () => `${at}: full meanings not 1 to 10 texts`);
    });
  });

  // Rows the page relies on.
  check(books[0][0]?.[0] === 'a', 'book 0 entry 0 is not "a"');
  // A phrase without a phonetic of its own is said with its words' (optional parts included).
  check(books[20][0]?.[0] === '(be) bound to (do)' && books[20][0][1] === 'bi baʊnd tə du',
    `book 20 entry 0 is not "(be) bound to (do)" with its words' phonetics (${JSON.stringify(books[20][0]?.[1])})`);
  check(books[2].some((e) => e[0] === 'April') && books[2].some((e) => e[0] === 'april'), 'book 2 lacks the case pair April/april');
  check(books[12][1902]?.[0] === 'like', 'book 12 entry 1902 is not "like"');
}

const license = readText('LICENSE.txt');
check(/BSD 3-Clause/.test(license) && /Redistribution and use/.test(license), 'LICENSE.txt: not the BSD 3-Clause text');
const source = readText('source.txt');
check(source.trim().split('\n').length === 1 && /https:\/\/\S+/.test(source) && /\.json/.test(source),
  'source.txt: not one line naming the repository and the files taken');

// What the display checks found that needs the books.
const { lengths, withoutChinese } = await fromMeanings;
if (booksOk && Array.isArray(lengths)) {
  books.forEach((book, b) => check(lengths[b] === book.length, () => `book ${b}: ${lengths[b]} display entries for ${book.length} entries`));
}
// A headword with a Chinese meaning in some book must have Chinese in every display sense.
// Asked only for the headwords of the lines without it.
function translated(words) {
  const found = new Set();
  for (const book of books ?? []) {
    for (const e of book) if (words.has(e?.[0]) && Array.isArray(e[2]) && e[2].some((l) => CJK.test(l))) found.add(e[0]);
  }
  return found;
}
const headwordOf = (b, i) => books?.[b]?.[i]?.[0];
const withChinese = translated(new Set(withoutChinese.map(([b, i]) => headwordOf(b, i))));
for (const [b, i, line] of withoutChinese) {
  check(!withChinese.has(headwordOf(b, i)), () => `book ${b} entry ${i}: display line ${JSON.stringify(line)} has a sense without Chinese`);
}

const entries = booksOk ? books.reduce((n, b) => n + b.length, 0) : 0;
parentPort.postMessage({ problems, distinct: [...distinct], entries });
