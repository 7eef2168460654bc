// The paired gauge of the pronunciation overrides (data/lib/overrides.mjs): for words the
// comparator flags, the clip spoken from the text (the voice's own reading) against the clip
// spoken from the book's phonetic in the voice's code, both as pack clips of the pack's worker,
// heard by Whisper (openai/whisper-small) and wav2vec2 (facebook/wav2vec2-base-960h), greedy,
// scored forgivingly (bench/data/scoring.mjs); per kind of disagreement, the share each way and the
// paired difference (book minus text) with its standard error.
//
// The flagged words with an override are split in two by the SHA-256 of the seed (--seed, 28) and
// the word (its first byte even: the tuning half): the tuning half decides which kinds the build
// keeps (KEEP_CLASSES), the held-back half measures the rule as the build applies it. Each half's
// words are taken in a shuffle of the same seed.
//
//   node bench/data/overrides.mjs <content-dir> --half tuning [--per-kind 60]
//   node bench/data/overrides.mjs <content-dir> --half held [--sample 300]   (a random sample of the half)
//        [--seed 28] [--threads 4] [--recognisers whisper,ctc]
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';
import { run } from '../../data/lib/run.mjs';
import { checkClip, clipSettings } from '../../data/lib/clip.mjs';
import { speechText } from '../../data/lib/speech.mjs';
import { engine } from '../../data/lib/engine.mjs';
import { loadVoice, startWorker } from '../../data/lib/voice.mjs';
import { spokenTexts, voicePhonemes, KEEP_CLASSES } from '../../data/lib/overrides.mjs';
import { firstVariant } from '../../data/lib/phrases.mjs';
import { rng, shuffle } from './sample.mjs';
import { judge } from './scoring.mjs';

const DICT = '/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict';
const here = path.dirname(fileURLToPath(import.meta.url));
const benchPython = path.join(here, '..', '..', '.venv-bench', 'bin', 'python');
const voicePython = path.join(here, '..', '..', '.venv', 'bin', 'python');
const args = process.argv.slice(2);
const dir = args[0];
const opt = (name, def) => { const i = args.indexOf(`--${name}`); return i > 0 ? args[i + 1] : def; };
const HALF = opt('half', 'tuning'), SEED = Number(opt('seed', 28)), PER_KIND = Number(opt('per-kind', 60));
const SAMPLE = Number(opt('sample', 300)), THREADS = Number(opt('threads', 4));
const recognisers = opt('recognisers', 'whisper,ctc').split(',');
const MODELS = { whisper: 'openai/whisper-small', ctc: 'facebook/wav2vec2-base-960h' };
const jobs = Math.max(1, Number(process.env.LANJIAN_DATA_JOBS) || Math.min(4, os.availableParallelism()));
if (!dir || !['tuning', 'held'].includes(HALF)) { console.error('usage: node overrides.mjs <content-dir> --half tuning|held [--per-kind N] [--sample N] [--seed N]'); process.exit(2); }
if (!fs.existsSync(benchPython)) { console.error('no .venv-bench: run bench/data/setup first'); process.exit(2); }

const books = vm.runInNewContext(`${fs.readFileSync(path.join(dir, 'words.js'), 'utf8')}\nbooks;`);
const headwords = [...new Set(books.flat().map((e) => e[0]))].sort();
const voice = await loadVoice(voicePython);
const all = Object.fromEntries(Object.keys(KEEP_CLASSES).map((k) => [k, true]));
const { decisions } = await spokenTexts(headwords, books, (texts) => voicePhonemes(voicePython, voice, texts),
  { symbols: new Set(Object.keys(voice.config.phoneme_id_map)), keep: all });
// A word's half follows from the seed and the word alone, so that it stays in its half whatever
// else the comparator comes to flag.
const halfOf = (w) => (crypto.createHash('sha256').update(`${SEED}\0${w}`).digest()[0] & 1 ? 'held' : 'tuning');
const candidates = [...decisions].filter(([, d]) => d.phonemes).map(([w]) => w).sort();
const shuffled = shuffle(candidates, rng(SEED));
const half = shuffled.filter((w) => halfOf(w) === 'tuning').length;
const pool = shuffled.filter((w) => halfOf(w) === HALF);
let sample;
if (HALF === 'tuning') {
  sample = Object.keys(KEEP_CLASSES).flatMap((k) => pool.filter((w) => decisions.get(w).kind === k).slice(0, PER_KIND));
} else {
  sample = pool.slice(0, SAMPLE);
}
const count = (list, k) => list.filter((w) => decisions.get(w).kind === k).length;
console.log(`[overrides] ${candidates.length} flagged words with an override that the comparator accepts; seed ${SEED}: ` +
  `${half} tuning, ${shuffled.length - half} held back; this run: the ${HALF} half, ${sample.length} words ` +
  `(${Object.keys(KEEP_CLASSES).map((k) => `${k} ${count(sample, k)}`).join(', ')})` +
  `; kinds the build keeps ("kept" below): ${Object.keys(KEEP_CLASSES).filter((k) => KEEP_CLASSES[k]).join(', ')}`);

const dict = new Map();
for (const line of fs.readFileSync(DICT, 'utf8').split('\n')) {
  const m = line.match(/^(\S+?)(\(\d+\))?\s+(.+)$/);
  if (m) { if (!dict.has(m[1])) dict.set(m[1], []); dict.get(m[1]).push(m[3].trim()); }
}
const pronunciations = (w) => dict.get(w) || [];

const toRaw = ['--decode', '--mp3input', '--quiet', '-t', '-', '-'];
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'lanjian-overrides-'));
try {
  const rows = { text: path.join(tmp, 'text'), book: path.join(tmp, 'book') };
  for (const r of Object.values(rows)) fs.mkdirSync(r);
  const workers = Array.from({ length: Math.min(jobs, sample.length) }, () => startWorker(voicePython, voice, engine.settings, clipSettings));
  let next = 0;
  try {
    await Promise.all(workers.map(async (worker) => {
      await worker.ready;
      while (next < sample.length) {
        const i = next++, w = sample[i];
        for (const [row, text] of [['text', speechText(w)], ['book', `[[${decisions.get(w).phonemes}]]`]]) {
          const clip = path.join(tmp, `${row}-${i}.mp3`);
          const answer = await worker.speak({ text, clip });
          if (!answer.ok) throw new Error(`${w}: ${answer.error}`);
          const mp3 = fs.readFileSync(clip);
          checkClip(mp3);
          fs.writeFileSync(path.join(rows[row], `${i}.raw`), await run('lame', toRaw, mp3));
        }
      }
    }));
  } finally {
    for (const w of workers) w.stop();
  }

  const started = Date.now();
  const heard = {};
  for (const kind of recognisers) {
    heard[kind] = Object.fromEntries(await Promise.all(Object.entries(rows).map(async ([row, folder]) => {
      const out = await run(benchPython, [path.join(here, 'recognise.py'), kind, MODELS[kind], folder, String(sample.length),
        String(Math.max(1, Math.floor(THREADS / 2)))]);
      return [row, JSON.parse(out.toString()).map((t, i) => ({ ...judge(sample[i], t, pronunciations), heard: t }))];
    })));
  }
  console.log(`[overrides] recognition took ${((Date.now() - started) / 1000).toFixed(0)} s`);

  const stats = (idx, kind) => {
    const a = idx.map((i) => Number(heard[kind].book[i].forgiving)), b = idx.map((i) => Number(heard[kind].text[i].forgiving));
    const d = a.map((x, i) => x - b[i]);
    const mean = d.reduce((s, x) => s + x, 0) / d.length;
    const sd = d.length > 1 ? Math.sqrt(d.reduce((s, x) => s + (x - mean) ** 2, 0) / (d.length - 1)) : 0;
    const pct = (x) => (100 * x).toFixed(1);
    return `text ${pct(b.reduce((s, x) => s + x, 0) / b.length)} %, book ${pct(a.reduce((s, x) => s + x, 0) / a.length)} %, ` +
      `book − text ${pct(mean)} ± ${pct(sd / Math.sqrt(d.length))} points`;
  };
  const kept = sample.map((w, i) => (KEEP_CLASSES[decisions.get(w).kind] ? i : -1)).filter((i) => i >= 0);
  const groups = [['all', sample.map((_, i) => i)], ['kept', kept],
    ...Object.keys(KEEP_CLASSES).map((k) => [k, sample.map((w, i) => (decisions.get(w).kind === k ? i : -1)).filter((i) => i >= 0)])];
  for (const kind of recognisers) {
    console.log(`[overrides] ${MODELS[kind]}, forgiving:`);
    for (const [name, idx] of groups) if (idx.length) console.log(`[overrides]   ${name.padEnd(7)} ${String(idx.length).padStart(4)} words: ${stats(idx, kind)}`);
  }
  // The words where the two readings were heard differently, for review.
  const lines = sample.map((w, i) => {
    const t = heard.whisper?.text[i], b = heard.whisper?.book[i];
    if (!t || t.forgiving === b.forgiving) return null;
    const d = decisions.get(w);
    return `${b.forgiving ? '+' : '-'} ${w} [${d.kind}] /${firstVariant(d.book)}/ ${d.voice} -> ${d.phonemes}: text "${t.heard}", book "${b.heard}"`;
  }).filter(Boolean);
  console.log(`[overrides] heard differently by Whisper (+ the book's reading heard right, - the text's):\n  ${lines.join('\n  ')}`);
} finally {
  fs.rmSync(tmp, { recursive: true, force: true });
}
