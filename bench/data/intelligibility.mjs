// Intelligibility of the pronunciation pack: an offline recogniser (pocketsphinx, US English
// acoustic model) hears a random sample of single-word clips and picks one word from a closed set
// of single-word headwords that includes the sample. Two references are recognised in the same
// run: the same words from flite rms before trimming and MP3 encoding (what the encoding costs),
// and from espeak-ng en-us (another engine).
//
//   node bench/data/intelligibility.mjs <content-dir> [--sample 500] [--set 5000] [--seed 1]
//
// Target: at least 90 % of the pack's clips recognised correctly.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import vm from 'node:vm';

const MODEL = '/usr/share/pocketsphinx/model/en-us';
const args = process.argv.slice(2);
const dir = args[0];
const opt = (name, def) => { const i = args.indexOf(`--${name}`); return i > 0 ? Number(args[i + 1]) : def; };
const SAMPLE = opt('sample', 500), SET = opt('set', 5000), SEED = opt('seed', 1);
const jobs = Math.max(1, Number(process.env.LANJIAN_DATA_JOBS) || Math.min(6, os.availableParallelism()));
if (!dir) { console.error('usage: node intelligibility.mjs <content-dir> [--sample N] [--set N] [--seed N]'); process.exit(2); }

// Repeatable shuffle (mulberry32).
function rng(seed) {
  let a = seed >>> 0;
  return () => { a = (a + 0x6d2b79f5) >>> 0; let t = a; t = Math.imul(t ^ (t >>> 15), t | 1); t ^= t + Math.imul(t ^ (t >>> 7), t | 61); return ((t ^ (t >>> 14)) >>> 0) / 4294967296; };
}
function shuffle(list, rand) {
  const a = [...list];
  for (let i = a.length - 1; i > 0; i--) { const j = Math.floor(rand() * (i + 1)); [a[i], a[j]] = [a[j], a[i]]; }
  return a;
}
function run(cmd, argv, input) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, argv, { stdio: ['pipe', 'pipe', 'pipe'] });
    const out = [], err = [];
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => err.push(d));
    child.on('error', reject);
    child.on('close', (code) => (code === 0 ? resolve(Buffer.concat(out))
      : reject(new Error(`${cmd} exited ${code}: ${Buffer.concat(err).toString().slice(-500)}`))));
    child.stdin.on('error', () => {});
    child.stdin.end(input ?? null);
  });
}
async function pool(items, fn) {
  let next = 0;
  await Promise.all(Array.from({ length: jobs }, async () => { while (next < items.length) { const i = next++; await fn(items[i], i); } }));
}

const wordsJs = fs.readFileSync(path.join(dir, 'words.js'), 'utf8');
const books = vm.runInNewContext(`${wordsJs}\nbooks;`);
const index = JSON.parse(fs.readFileSync(path.join(dir, 'american-index.json'), 'utf8'));
const pack = fs.readFileSync(path.join(dir, 'american.clips'));

// Pronunciations the recogniser knows; only headwords it can spell out can be in the set.
const dict = new Map();
for (const line of fs.readFileSync(path.join(MODEL, 'cmudict-en-us.dict'), 'utf8').split('\n')) {
  const m = line.match(/^(\S+?)(\(\d+\))?\s+(.+)$/);
  if (!m) continue;
  if (!dict.has(m[1])) dict.set(m[1], []);
  dict.get(m[1]).push(m[3].trim());
}
const single = [...new Set(books.flat().map((e) => e[0]))].filter((w) => /^[a-z]{2,}$/.test(w) && dict.has(w) && index[w]);
const rand = rng(SEED);
const set = shuffle(single, rand).slice(0, SET).sort();
const sample = shuffle(set, rand).slice(0, SAMPLE);
console.log(`[bench] ${single.length} single-word headwords known to the recogniser; set ${set.length}, sample ${sample.length}, seed ${SEED}`);

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'lanjian-bench-'));
try {
  fs.writeFileSync(path.join(tmp, 'words.gram'),
    `#JSGF V1.0;\ngrammar words;\npublic <word> = ${set.join(' | ')};\n`);
  fs.writeFileSync(path.join(tmp, 'words.dict'),
    set.flatMap((w) => dict.get(w).map((p, i) => `${i ? `${w}(${i + 1})` : w} ${p}`)).join('\n') + '\n');

  // The pack's clips, decoded to 16 kHz raw PCM; the reference: espeak-ng en-us, resampled.
  const packDir = path.join(tmp, 'pack'), refDir = path.join(tmp, 'ref'), rawDir = path.join(tmp, 'raw');
  fs.mkdirSync(packDir); fs.mkdirSync(refDir); fs.mkdirSync(rawDir);
  const toRaw = ['-t', 'raw', '-e', 'signed-integer', '-b', '16', '-c', '1', '-r', '16000', '-'];
  await pool(sample, async (w, i) => {
    const [off, len] = index[w];
    const pcm = await run('lame', ['--decode', '--mp3input', '--quiet', '-t', '-', '-'], pack.subarray(off, off + len));
    fs.writeFileSync(path.join(packDir, `${i}.raw`), pcm);
    const wav = await run('espeak-ng', ['-v', 'en-us', '--stdout', w]);
    fs.writeFileSync(path.join(refDir, `${i}.raw`), await run('sox', ['-R', '-t', 'wav', '-', ...toRaw], wav));
    const wavFile = path.join(tmp, `${i}.wav`);
    await run('flite', ['-voice', 'rms', '-t', w, '-o', wavFile]);
    fs.writeFileSync(path.join(rawDir, `${i}.raw`), await run('sox', ['-R', wavFile, ...toRaw]));
  });
  fs.writeFileSync(path.join(tmp, 'ctl'), sample.map((_, i) => String(i)).join('\n') + '\n');

  const recognise = async (cepdir, label) => {
    // Shards over the cores; each pocketsphinx process takes a slice of the control file.
    const shards = Math.min(jobs, sample.length);
    const per = Math.ceil(sample.length / shards);
    const hyps = new Map();
    await Promise.all(Array.from({ length: shards }, async (_, s) => {
      const hyp = path.join(tmp, `${label}-${s}.hyp`);
      await run('pocketsphinx_batch', ['-hmm', path.join(MODEL, 'en-us'), '-dict', path.join(tmp, 'words.dict'),
        '-jsgf', path.join(tmp, 'words.gram'), '-adcin', 'yes', '-cepdir', cepdir, '-cepext', '.raw',
        '-ctl', path.join(tmp, 'ctl'), '-ctloffset', String(s * per), '-ctlcount', String(per),
        '-samprate', '16000', '-hyp', hyp, '-logfn', '/dev/null']);
      for (const line of fs.readFileSync(hyp, 'utf8').split('\n')) {
        const m = line.match(/^(.*?)\s*\((\d+)\s/);
        if (m) hyps.set(Number(m[2]), m[1].trim().replace(/\(\d+\)$/, ''));
      }
    }));
    const wrong = [];
    let ok = 0;
    sample.forEach((w, i) => { if (hyps.get(i) === w) ok++; else wrong.push(`${w}->${hyps.get(i) || '∅'}`); });
    return { share: ok / sample.length, ok, wrong };
  };
  const started = Date.now();
  const packResult = await recognise(packDir, 'pack');
  const rawResult = await recognise(rawDir, 'raw');
  const refResult = await recognise(refDir, 'ref');
  const pct = (x) => `${(100 * x).toFixed(1)} %`;
  console.log(`[bench] pack (flite rms, MP3):         ${packResult.ok}/${sample.length} = ${pct(packResult.share)} recognised`);
  console.log(`[bench] flite rms before encoding:     ${rawResult.ok}/${sample.length} = ${pct(rawResult.share)}` +
    `  (ratio pack/this ${(packResult.share / rawResult.share).toFixed(3)})`);
  console.log(`[bench] espeak-ng en-us:               ${refResult.ok}/${sample.length} = ${pct(refResult.share)}` +
    `  (ratio pack/this ${(packResult.share / refResult.share).toFixed(3)})`);
  console.log(`[bench] recognition took ${((Date.now() - started) / 1000).toFixed(0)} s`);
  console.log(`[bench] target >= 90 %: ${packResult.share >= 0.9 ? 'met' : 'NOT met'}`);
  console.log(`[bench] misrecognised clips (first 40): ${packResult.wrong.slice(0, 40).join(' ')}`);
} finally {
  fs.rmSync(tmp, { recursive: true, force: true });
}
