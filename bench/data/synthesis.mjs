// Cold-build cost and determinism of the pronunciation pack on a random sample of headwords. The
// reference, measured in the same run on the same texts with as many processes: a bare inference
// loop of the voice (bare_voice.py: the engine's own session and nothing else). Then the pack build
// (data/pack.mjs) from an empty clip cache with --jobs workers, again from another empty cache with
// one worker more (the two packs must be byte-identical), and once more on the filled cache. Wall
// time and processor time (every process, user and system) of each, and their ratios to the
// reference; the pack build's own line says where its workers' processor time went.
//
//   node bench/data/synthesis.mjs <headwords.json> [--sample 500] [--seed 1] [--jobs 2]
//        [--python .venv/bin/python] [--voice <folder>]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { speechText } from '../../data/lib/speech.mjs';
import { loadVoice } from '../../data/lib/voice.mjs';
import { rng, shuffle } from './sample.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.join(here, '..', '..');
const args = process.argv.slice(2);
const file = args[0];
const opt = (name, def) => { const i = args.indexOf(`--${name}`); return i > 0 ? args[i + 1] : def; };
const SAMPLE = Number(opt('sample', 500)), SEED = Number(opt('seed', 1)), JOBS = Number(opt('jobs', 2));
const python = opt('python', path.join(root, '.venv', 'bin', 'python')), voiceDir = opt('voice');
if (!file) { console.error('usage: node synthesis.mjs <headwords.json> [--sample N] [--seed N] [--jobs N] [--python P] [--voice DIR]'); process.exit(2); }

const headwords = JSON.parse(fs.readFileSync(file, 'utf8'));
const allTexts = new Set(headwords.map(speechText));
const sample = shuffle(headwords, rng(SEED)).slice(0, SAMPLE);
const texts = [...new Set(sample.map(speechText))];
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'lanjian-synthesis-'));

// { wall, cpu } of a command and everything it started; its output lines that start with "[pack]"
// are passed on.
function measured(cmd, cmdArgs, env = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(python, [path.join(here, 'measure.py'), cmd, ...cmdArgs],
      { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '', err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.on('close', (code) => {
      const lines = err.trim().split('\n');
      if (code !== 0) return reject(new Error(`${cmd} exited ${code}: ${lines.slice(-3).join(' | ')}`));
      for (const l of out.split('\n')) if (/^\[pack\] (synthesised \d+ clips|processor)/.test(l)) console.log(`  ${l}`);
      resolve(JSON.parse(lines.at(-1)));
    });
  });
}

const pack = (name, jobs) => measured(process.execPath, [path.join(root, 'data', 'pack.mjs'), path.join(tmp, 'headwords.json'),
  path.join(tmp, name), '--python', python, ...(voiceDir ? ['--voice', voiceDir] : [])],
{ LANJIAN_DATA_JOBS: String(jobs), LANJIAN_CLIP_CACHE: path.join(tmp, `${name}-cache`) });

const show = (label, m, ref) => console.log(`[bench] ${label}: ${m.wall.toFixed(1)} s wall, ${m.cpu.toFixed(1)} core-s ` +
  `(${(m.cpu / texts.length * 1000).toFixed(0)} ms a text)` + (ref ? `; ratio to the bare loop ${(m.wall / ref.wall).toFixed(2)} wall, ${(m.cpu / ref.cpu).toFixed(2)} core-s` : ''));

try {
  fs.writeFileSync(path.join(tmp, 'headwords.json'), JSON.stringify(sample));
  fs.writeFileSync(path.join(tmp, 'texts.json'), JSON.stringify(texts));
  console.log(`[bench] ${sample.length} headwords (${texts.length} spoken texts) of ${headwords.length}, seed ${SEED}, ${JOBS} processes, ${os.availableParallelism()} cores`);
  const voice = await loadVoice(python, voiceDir);
  const bare = await measured(python, [path.join(here, 'bare_voice.py'), voice.model, voice.configFile, path.join(tmp, 'texts.json'), String(JOBS)]);
  show('bare inference loop', bare);
  const cold = await pack('a', JOBS);
  show(`pack build, ${JOBS} workers, empty cache`, cold, bare);
  const second = await pack('b', JOBS + 1);
  show(`pack build, ${JOBS + 1} workers, empty cache`, second);
  const warm = await pack('a', JOBS);
  show('pack build on the filled cache', warm);
  const same = ['american.clips', 'american-index.json'].every((m) =>
    fs.readFileSync(path.join(tmp, 'a', m)).equals(fs.readFileSync(path.join(tmp, 'b', m))));
  console.log(`[bench] the two packs are ${same ? 'byte-identical' : 'DIFFERENT'}`);
  console.log(`[bench] the cold build extrapolated to all ${allTexts.size} spoken texts with ${JOBS} workers: ` +
    `${(cold.wall / texts.length * allTexts.size / 60).toFixed(1)} min`);
  if (!same) process.exitCode = 1;
} finally {
  fs.rmSync(tmp, { recursive: true, force: true });
}
