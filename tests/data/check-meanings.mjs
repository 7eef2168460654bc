// The display-meaning checks of the data check, on a worker thread of their own: the display
// lines of every entry and the gloss remap table. A line with a sense without Chinese is a fault
// only when the headword has a Chinese meaning somewhere, which the books tell: such lines are
// handed on (withoutChinese: [book, entry, line]) for check-words.mjs to decide.
// Posts { problems, lengths, withoutChinese } (lengths: display entries per book, or null).
import { parentPort, workerData } from 'node:worker_threads';
import { CJK, findings, members } from './members.mjs';

const { problems, fail, check } = findings();
const { dataScript } = members(workerData.dir, { fail, check });

const DISPLAY_LINE = /^[a-z]+\. \S/;
// A second part of speech left inside a line's text ("具体的；实质性的n.混凝土").
const INNER_TAG = /[\u3400-\u9fff）](?:n|v|vt|vi|adj|adv|prep|pron|conj)\.\s*[\u3400-\u9fff]/;
// A surname or personal-name reading ("（Adore）人名", followed by "（法）阿多尔").
const NAME_READING = /^（[A-Za-z][^（）]*）人名$/;
const TRANSLITERATION = /^（[^（）]+）[^（）]+$/;
const GLOSS_KEY = /^(\d+)-(\d+)-(\d+)-(\d+)$/;

const shortMeanings = dataScript('short-meanings.js', 'shortMeanings');
const glossMap = dataScript('gloss-map.js', 'glossMap');

// Round and square brackets each pair up, no closer before its opener.
function bracketsPair(text) {
  let round = 0, square = 0;
  for (let k = 0; k < text.length; k++) {
    switch (text.charCodeAt(k)) {
      case 0x28: case 0xff08: round++; break;               // ( （
      case 0x29: case 0xff09: if (--round < 0) return false; break;
      case 0x5b: case 0x3010: square++; break;              // [ 【
      case 0x5d: case 0x3011: if (--square < 0) return false; break;
    }
  }
  return round === 0 && square === 0;
}

const withoutChinese = [];
const meaningsOk = check(Array.isArray(shortMeanings) && shortMeanings.length === 23, 'shortMeanings: not 23 books') &&
  check(shortMeanings.every(Array.isArray), 'shortMeanings: a book is not a list');
if (meaningsOk) {
  shortMeanings.forEach((book, b) => {
    book.forEach((display, i) => {
      const at = `book ${b} entry ${i}`;
      if (check(Array.isArray(display) && display.length >= 1 && display.length <= 6, () => `${at}: not 1 to 6 display lines`)) {
        const senses = [];
        for (const line of display) {
          if (!check(typeof line === 'string' && DISPLAY_LINE.test(line), () => `${at}: display line ${JSON.stringify(line)} is not "tag. text"`)) continue;
          const text = line.slice(line.indexOf('. ') + 2);
          const pieces = text.split('；');
          senses.push(...pieces);
          check(text === text.trim() && pieces.every((s) => s.trim() !== ''),
            () => `${at}: display line ${JSON.stringify(line)} has an empty sense`);
          if (!pieces.every((s) => CJK.test(s))) withoutChinese.push([b, i, line]);
          check(bracketsPair(text), () => `${at}: display line ${JSON.stringify(line)} has unpaired brackets`);
          check(!INNER_TAG.test(text), () => `${at}: display line ${JSON.stringify(line)} holds a second part of speech`);
        }
        check(!senses.some((s) => NAME_READING.test(s)) || senses.every((s) => NAME_READING.test(s) || TRANSLITERATION.test(s)),
          () => `${at}: display ${JSON.stringify(display)} shows a name reading beside other senses`);
      }
    });
  });

  // Gloss remap: same book and entry, line and sense 0 or 1, every new key an existing sense.
  if (check(glossMap && typeof glossMap === 'object' && !Array.isArray(glossMap), 'glossMap: not an object')) {
    for (const [from, to] of Object.entries(glossMap)) {
      const a = from.match(GLOSS_KEY), z = String(to).match(GLOSS_KEY);
      if (!check(a && z, () => `glossMap: ${from} -> ${to} is not a gloss key pair`)) continue;
      check(a[1] === z[1] && a[2] === z[2], () => `glossMap: ${from} -> ${to} moves to another entry`);
      check([a[3], a[4], z[3], z[4]].every((n) => n === '0' || n === '1'), () => `glossMap: ${from} -> ${to} moves beyond line or sense 1`);
      const line = shortMeanings[Number(z[1])]?.[Number(z[2])]?.[Number(z[3])];
      const senses = line ? line.slice(line.indexOf('. ') + 2).split('；') : [];
      check(Number(z[4]) < senses.length, () => `glossMap: ${to} names no sense of today's display meanings`);
    }
  }
}

parentPort.postMessage({ problems, lengths: meaningsOk ? shortMeanings.map((book) => book.length) : null, withoutChinese });
