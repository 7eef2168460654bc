// Checks the generated data members of the web content set against the invariants of the word
// books and the pronunciation pack. Independent of the generator's code on purpose: it has its
// own frame parser and reads the members only as shipped.
//
//   node validate.mjs <content-dir> <clip-decode>
//
// Four things run at once: the word-book checks (check-words.mjs) and the display-meaning checks
// (check-meanings.mjs) on worker threads, the pack checks here, and the full decode of every
// distinct clip in clip-decode (a libmpg123 decoder per worker thread). LANJIAN_TEST_JOBS caps the
// decoder's threads (default: one per core).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { Worker } from 'node:worker_threads';
import { engine } from '../../data/lib/engine.mjs';
import { PROBLEM_LIMIT, compareCodePoints, findings, members } from './members.mjs';

const [dir, decoder] = process.argv.slice(2);
if (!dir || !decoder) {
  console.error('usage: node validate.mjs <content-dir> <clip-decode>');
  process.exit(2);
}
const jobs = Math.max(1, Number(process.env.LANJIAN_TEST_JOBS) || os.availableParallelism());
const { problems, fail, check } = findings();
const { read, readText, dataScript } = members(dir, { fail, check });

// Resolves with the worker's one report, or with `fallback` and the reason when it stops without.
function report(worker, fallback) {
  return new Promise((resolve) => {
    worker.once('message', resolve);
    worker.once('error', (e) => resolve({ ...fallback, problems: [`${fallback.name} stopped: ${e.stack ?? e}`] }));
    worker.once('exit', () => resolve({ ...fallback, problems: [`${fallback.name} stopped without a report`] }));
  });
}
const startWorker = (file) => new Worker(new URL(file, import.meta.url), { workerData: { dir } });
const wordsWorker = startWorker('./check-words.mjs');
const meaningsWorker = startWorker('./check-meanings.mjs');
const meaningChecks = report(meaningsWorker, { name: 'display-meaning checks', lengths: null, withoutChinese: [] });
const wordChecks = report(wordsWorker, { name: 'word-book checks', distinct: [], entries: 0 });
meaningChecks.then(({ lengths, withoutChinese }) => wordsWorker.postMessage({ lengths, withoutChinese }));

// ---------------------------------------------------------------------------------------------
// Pronunciation pack. The index is read first, so that the decode runs while the rest is checked.
const indexText = readText('american-index.json');
let index = null;
try { index = JSON.parse(indexText); } catch (e) { fail(`american-index.json: ${e.message}`); }
const packPath = path.join(dir, 'american.clips');
const packSize = fs.statSync(packPath).size;

// The clips in index order, each whose range lies inside the pack.
const clips = [];
if (check(index && typeof index === 'object' && !Array.isArray(index), 'american-index.json: not an object')) {
  check(!indexText.includes('\n') && JSON.stringify(index) === indexText, 'american-index.json: not compact JSON on one line');
  let expected = 0;
  for (const [word, pair] of Object.entries(index)) {
    if (!check(Array.isArray(pair) && pair.length === 2 && pair.every(Number.isSafeInteger), () => `index ${JSON.stringify(word)}: not [offset, length]`)) continue;
    const [offset, length] = pair;
    check(offset === expected, () => `index ${JSON.stringify(word)}: offset ${offset}, expected ${expected}`);
    expected = offset + length;
    if (offset < 0 || length < 0 || offset + length > packSize) { fail(`index ${JSON.stringify(word)}: range outside the pack`); continue; }
    clips.push({ word, offset, length });
  }
  check(expected === packSize, () => `index: clips end at ${expected}, the pack at ${packSize}`);
}

// Every distinct clip must decode on its own. The decoder gets the ranges before anything else is
// checked and works through them meanwhile; its report is read at the end.
function startDecode() {
  const child = spawn(decoder, [packPath, String(jobs)], { stdio: ['pipe', 'pipe', 'pipe'] });
  const out = [], err = [];
  child.stdout.on('data', (d) => out.push(d));
  child.stderr.on('data', (d) => err.push(d));
  const done = new Promise((resolve) => {
    child.on('error', (e) => resolve({ error: e.message }));
    child.on('close', (code) => resolve({ code, out: Buffer.concat(out).toString(), err: Buffer.concat(err).toString() }));
  });
  child.stdin.on('error', () => {});
  const sent = new Promise((resolve) => child.stdin.end(clips.map((c) => `${c.offset} ${c.length}\n`).join(''), resolve));
  return { sent, done };
}
const decoding = startDecode();
await decoding.sent;

// Reads the decoder's report; returns how many distinct clips it decoded.
function checkDecode({ error, code, out, err }) {
  if (error || code !== 0) {
    fail(`clip decoder ${decoder}: ${error ?? `exit ${code}: ${err.trim()}`}`);
    return 0;
  }
  const lines = out.trimEnd().split('\n');
  const summary = lines.pop().match(/^decoded (\d+) distinct clips of (\d+),/);
  check(summary && Number(summary[2]) === clips.length, `clip decoder: no report on all ${clips.length} clips`);
  for (const line of lines) {
    const m = line.match(/^(\d+) (.*)$/);
    const clip = m && clips[Number(m[1])];
    if (check(clip, () => `clip decoder: ${JSON.stringify(line)} names no clip`)) {
      fail(`clip ${JSON.stringify(clip.word)}: does not decode on its own (${m[2]})`);
    }
  }
  return summary ? Number(summary[1]) : 0;
}

// MPEG-2 Layer III, 24 kbit/s, 16 kHz, mono, no CRC, original, no emphasis: 108-byte frames.
function syntheticFrames(clip) {
  if (!clip.length) return 'empty clip';
  for (let pos = 0; pos < clip.length; pos += 108) {
    if (pos + 4 > clip.length) return `truncated header at byte ${pos}`;
    const b0 = clip[pos], b1 = clip[pos + 1], b2 = clip[pos + 2], b3 = clip[pos + 3];
    if (b0 !== 0xff || (b1 & 0xe0) !== 0xe0) return `no frame sync at byte ${pos}`;
    if (((b1 >> 3) & 3) !== 2 || ((b1 >> 1) & 3) !== 1) return `frame at ${pos} is not MPEG-2 Layer III`;
    if ((b1 & 1) !== 1) return `frame at ${pos} has a CRC`;
    if (b2 >> 4 !== 3 || ((b2 >> 2) & 3) !== 2) return `frame at ${pos} is not 24 kbit/s at 16 kHz`;
    if (((b2 >> 1) & 1) !== 0) return `frame at ${pos} is padded`;
    if (b3 >> 6 !== 3) return `frame at ${pos} is not mono`;
    if (((b3 >> 2) & 1) !== 1 || (b3 & 3) !== 0) return `frame at ${pos}: original flag or emphasis wrong`;
    if (pos + 108 > clip.length) return `clip ends inside the frame at byte ${pos}`;
  }
  // A Xing/Info header frame would sit right after the side information (9 bytes in MPEG-2 mono).
  const tag = clip.toString('latin1', 4 + 9, 4 + 9 + 4);
  if (tag === 'Xing' || tag === 'Info') return 'starts with a Xing/Info header frame';
  return null;
}

// The synthetic family's clips are 19 to 96 frames long (0.68 to 3.46 s).
const MIN_CLIP = 2052, MAX_CLIP = 10368;
const pack = read('american.clips');
for (const { word, offset, length } of clips) {
  const problem = syntheticFrames(pack.subarray(offset, offset + length));
  check(!problem, () => `clip ${JSON.stringify(word)}: ${problem}`);
  check(length >= MIN_CLIP && length <= MAX_CLIP, () => `clip ${JSON.stringify(word)}: ${length} bytes, outside ${MIN_CLIP} to ${MAX_CLIP}`);
}
// human-audio.js ends with the credits line of the synthetic clips (checked by voice.test.mjs).
const credits = dataScript('human-audio.js', 'humanAudioCredits',
  readText('human-audio.js').replace(/\nconst syntheticCredit = JSON\.parse\('[^'\\\n]*'\);\n$/, '\n'));
let synthetic = null;
try { synthetic = JSON.parse(readText('synthetic.json')); } catch (e) { fail(`synthetic.json: ${e.message}`); }

// The index against the books: exactly one clip for every distinct headword.
const [words, meanings] = await Promise.all([wordChecks, meaningChecks]);
const distinct = new Set(words.distinct);
if (index && typeof index === 'object' && !Array.isArray(index)) {
  for (const word of Object.keys(index)) check(distinct.has(word), () => `index ${JSON.stringify(word)}: no book has this headword`);
  for (const w of distinct) check(Object.hasOwn(index, w), () => `index: headword ${JSON.stringify(w)} has no clip`);
}

if (check(credits && typeof credits === 'object' && !Array.isArray(credits), 'humanAudioCredits: not an object') &&
    check(Array.isArray(synthetic), 'synthetic.json: not an array') && index) {
  const syntheticSet = new Set(synthetic);
  for (const [w, r] of Object.entries(credits)) {
    check(['artist', 'title', 'source', 'license', 'licenseUrl'].every((f) => typeof r?.[f] === 'string' && r[f] !== ''),
      () => `credit ${JSON.stringify(w)}: not five non-empty text fields`);
    check(!syntheticSet.has(w), () => `headword ${JSON.stringify(w)} is both human and synthetic`);
  }
  for (let i = 1; i < synthetic.length; i++) {
    check(compareCodePoints(synthetic[i - 1], synthetic[i]) < 0, () => `synthetic.json: ${JSON.stringify(synthetic[i])} out of order or repeated`);
  }
  const union = new Set([...Object.keys(credits), ...synthetic]);
  const keys = Object.keys(index);
  check(union.size === keys.length && keys.every((k) => union.has(k)), 'credits and synthetic list together are not the index keys');
}

const notice = (name) => { try { return readText(name); } catch { fail(`${name} missing`); return ''; } };
check(notice('american-recordings-license.txt').startsWith('\ufeff'), 'american-recordings-license.txt: no byte-order mark');
check(/no .*recordings/i.test(notice('american-recordings-license.txt')), 'american-recordings-license.txt: does not say the edition has no recordings');
check(/no .*recordings/i.test(notice('american-recordings-package.xml')), 'american-recordings-package.xml: does not say the edition has no recordings');
check(notice('american-synthetic-notice.txt').includes(engine.name) && notice('american-synthetic-notice.txt').includes(engine.voice),
  'american-synthetic-notice.txt: does not name the engine and voice');

const decoded = checkDecode(await decoding.done);

const failures = [...words.problems, ...meanings.problems, ...problems].slice(0, PROBLEM_LIMIT);
console.log(`checked ${words.entries} entries, ${distinct.size} distinct headwords, ${Object.keys(index ?? {}).length} clips ` +
  `(${decoded} distinct decoded), pack ${pack.length} bytes`);
if (failures.length) {
  console.error(`${failures.length}${failures.length >= PROBLEM_LIMIT ? '+' : ''} problems:\n  ${failures.join('\n  ')}`);
  process.exit(1);
}
console.log('all data invariants hold');
