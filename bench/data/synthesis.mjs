// Synthesis time and determinism of the pack build on a random sample of headwords: the pack build
// (data/pack.mjs) runs twice on the sample from empty clip caches, with --jobs workers and then with
// one more, and the two packs must be byte-identical. The reference in the same run: the previous
// voice (flite rms) on the same texts with the same post-processing and as many parallel jobs.
// The first run's time is extrapolated to every distinct spoken text of the headwords given.
//
//   node bench/data/synthesis.mjs <headwords.json> [--sample 500] [--seed 1] [--jobs 2]
//        [--python .venv/bin/python] [--voice <folder>]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { run } from '../../data/lib/run.mjs';
import { encodeClip } from '../../data/lib/clip.mjs';
import { speechText } from '../../data/lib/speech.mjs';
import { rng, shuffle } from './sample.mjs';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const args = process.argv.slice(2);
const file = args[0];
const opt = (name, def) => { const i = args.indexOf(`--${name}`); return i > 0 ? args[i + 1] : def; };
const SAMPLE = Number(opt('sample', 500)), SEED = Number(opt('seed', 1)), JOBS = Number(opt('jobs', 2));
const python = opt('python', path.join(root, '.venv', 'bin', 'python')), voice = opt('voice');
if (!file) { console.error('usage: node synthesis.mjs <headwords.json> [--sample N] [--seed N] [--jobs N] [--python P] [--voice DIR]'); process.exit(2); }


const headwords = JSON.parse(fs.readFileSync(file, 'utf8'));
const allTexts = new Set(headwords.map(speechText));
const sample = shuffle(headwords, rng(SEED)).slice(0, SAMPLE);
const texts = [...new Set(sample.map(speechText))];
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'lanjian-synthesis-'));
const seconds = (since) => (Date.now() - since) / 1000;

async function pack(name, jobs) {
  const started = Date.now();
  await run(process.execPath, [path.join(root, 'data', 'pack.mjs'), path.join(tmp, 'headwords.json'), path.join(tmp, name),
    '--python', python, ...(voice ? ['--voice', voice] : [])], undefined,
  { env: { ...process.env, LANJIAN_DATA_JOBS: String(jobs), LANJIAN_CLIP_CACHE: path.join(tmp, `${name}-cache`) } });
  return seconds(started);
}

async function flite(jobs) {
  const started = Date.now();
  let next = 0;
  await Promise.all(Array.from({ length: jobs }, async (_, n) => {
    while (next < texts.length) {
      const wav = path.join(tmp, `flite-${n}.wav`);
      await run('flite', ['-voice', 'rms', '-t', texts[next++], '-o', wav]);
      await encodeClip(wav);
    }
  }));
  return seconds(started);
}

try {
  fs.writeFileSync(path.join(tmp, 'headwords.json'), JSON.stringify(sample));
  console.log(`[bench] ${sample.length} headwords (${texts.length} spoken texts) of ${headwords.length}, seed ${SEED}`);
  const first = await pack('a', JOBS);
  const second = await pack('b', JOBS + 1);
  const reference = await flite(JOBS);
  const same = ['american.clips', 'american-index.json'].every((m) =>
    fs.readFileSync(path.join(tmp, 'a', m)).equals(fs.readFileSync(path.join(tmp, 'b', m))));
  const perText = first / texts.length;
  console.log(`[bench] pack build, ${JOBS} workers, empty cache: ${first.toFixed(1)} s (${(texts.length / first).toFixed(1)} clips/s)`);
  console.log(`[bench] pack build, ${JOBS + 1} workers, empty cache: ${second.toFixed(1)} s`);
  console.log(`[bench] previous voice (flite rms), ${JOBS} jobs: ${reference.toFixed(1)} s  (ratio pack/previous ${(first / reference).toFixed(2)})`);
  console.log(`[bench] the two packs are ${same ? 'byte-identical' : 'DIFFERENT'}`);
  console.log(`[bench] extrapolated to all ${allTexts.size} spoken texts with ${JOBS} workers: ${(perText * allTexts.size / 60).toFixed(1)} min`);
  if (!same) process.exitCode = 1;
} finally {
  fs.rmSync(tmp, { recursive: true, force: true });
}
