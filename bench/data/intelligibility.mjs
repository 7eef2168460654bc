// Intelligibility of the pronunciation pack: a random sample of single-word clips, heard by two
// recognisers, against the previous voice (flite rms, trimmed, normalised and encoded exactly as
// the pack's clips) on the same words in the same run.
//   - closed set: pocketsphinx (US English acoustic model) picks one word from a set of single-word
//     headwords that includes the sample;
//   - open vocabulary: Whisper (openai/whisper-base from the Hugging Face hub), its transcript
//     lower-cased and stripped of punctuation must be exactly the word.
// Two more rows place the figures: the pack's own voice before any post-processing (synthesised
// afresh, only resampled to 16 kHz: what the voice itself scores), and with --also another Piper
// voice from the hub (for example en_US-john-medium) made into clips exactly as the pack's.
// Also prints the clip size and duration distributions of the whole pack.
//
//   bench/data/setup    # once: the Whisper tooling in .venv-bench
//   node bench/data/intelligibility.mjs <content-dir> [--sample 500] [--set 5000] [--seed 1]
//        [--whisper openai/whisper-base] [--also en_US-john-medium]
//
// Targets: closed set >= 95 %, Whisper exact >= 85 %, the pack above the previous voice on both.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';
import { run } from '../../data/lib/run.mjs';
import { encodeClip, checkClip } from '../../data/lib/clip.mjs';
import { speechText } from '../../data/lib/speech.mjs';
import { engine } from '../../data/lib/engine.mjs';
import { loadVoice, startWorker } from '../../data/lib/voice.mjs';
import { rng, shuffle } from './sample.mjs';

const MODEL = '/usr/share/pocketsphinx/model/en-us';
const here = path.dirname(fileURLToPath(import.meta.url));
const benchPython = path.join(here, '..', '..', '.venv-bench', 'bin', 'python');
const voicePython = path.join(here, '..', '..', '.venv', 'bin', 'python');
const args = process.argv.slice(2);
const dir = args[0];
const opt = (name, def) => { const i = args.indexOf(`--${name}`); return i > 0 ? args[i + 1] : def; };
const SAMPLE = Number(opt('sample', 500)), SET = Number(opt('set', 5000)), SEED = Number(opt('seed', 1));
const WHISPER = opt('whisper', 'openai/whisper-base');
const ALSO = opt('also', null);
const jobs = Math.max(1, Number(process.env.LANJIAN_DATA_JOBS) || Math.min(6, os.availableParallelism()));
if (!dir) { console.error('usage: node intelligibility.mjs <content-dir> [--sample N] [--set N] [--seed N] [--whisper MODEL]'); process.exit(2); }
if (!fs.existsSync(benchPython)) { console.error('no .venv-bench: run bench/data/setup first'); process.exit(2); }
if (!fs.existsSync(voicePython)) { console.error('no .venv: run scripts/setup first'); process.exit(2); }

async function pool(items, fn) {
  let next = 0;
  await Promise.all(Array.from({ length: jobs }, async () => { while (next < items.length) { const i = next++; await fn(items[i], i); } }));
}
const pct = (x) => `${(100 * x).toFixed(1)} %`;
const quantile = (sorted, q) => sorted[Math.round(q * (sorted.length - 1))];

const wordsJs = fs.readFileSync(path.join(dir, 'words.js'), 'utf8');
const books = vm.runInNewContext(`${wordsJs}\nbooks;`);
const index = JSON.parse(fs.readFileSync(path.join(dir, 'american-index.json'), 'utf8'));
const pack = fs.readFileSync(path.join(dir, 'american.clips'));

// The pack as a whole: clip sizes and durations (576 samples a frame at 16 kHz, 108-byte frames).
function distributions() {
  const sizes = Object.values(index).map(([, len]) => len).sort((a, b) => a - b);
  const secs = (bytes) => ((bytes / 108) * 576) / 16000;
  const fmt = (q) => `${quantile(sizes, q).toLocaleString('en-US')} B / ${secs(quantile(sizes, q)).toFixed(2)} s`;
  console.log(`[bench] pack: ${pack.length.toLocaleString('en-US')} bytes, ${sizes.length} clips; clip size / duration ` +
    `min ${fmt(0)}, median ${fmt(0.5)}, max ${fmt(1)} (p5 ${fmt(0.05)}, p95 ${fmt(0.95)})`);
  console.log('[bench] reference distribution of the synthetic family: 2,052 to 10,368 B, median 3,456; 0.68 to 3.46 s, median 1.15 s');
}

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
distributions();
console.log(`[bench] ${single.length} single-word headwords known to the recogniser; set ${set.length}, sample ${sample.length}, seed ${SEED}`);

const toRaw = ['-t', 'raw', '-e', 'signed-integer', '-b', '16', '-c', '1', '-r', '16000', '-'];
const decode = (mp3) => run('lame', ['--decode', '--mp3input', '--quiet', '-t', '-', '-'], mp3);

// Closed set: pocketsphinx, sharded over the cores; each process takes a slice of the control file.
async function closedSet(tmp, folder, label) {
  const shards = Math.min(jobs, sample.length);
  const per = Math.ceil(sample.length / shards);
  const hyps = new Map();
  await Promise.all(Array.from({ length: shards }, async (_, s) => {
    const hyp = path.join(tmp, `${label}-${s}.hyp`);
    await run('pocketsphinx_batch', ['-hmm', path.join(MODEL, 'en-us'), '-dict', path.join(tmp, 'words.dict'),
      '-jsgf', path.join(tmp, 'words.gram'), '-adcin', 'yes', '-cepdir', folder, '-cepext', '.raw',
      '-ctl', path.join(tmp, 'ctl'), '-ctloffset', String(s * per), '-ctlcount', String(per),
      '-samprate', '16000', '-hyp', hyp, '-logfn', '/dev/null']);
    for (const line of fs.readFileSync(hyp, 'utf8').split('\n')) {
      const m = line.match(/^(.*?)\s*\((\d+)\s/);
      if (m) hyps.set(Number(m[2]), m[1].trim().replace(/\(\d+\)$/, ''));
    }
  }));
  return score(sample.map((_, i) => hyps.get(i) || ''));
}

// Open vocabulary: Whisper's transcript, lower-cased, punctuation gone, must be the word.
async function whisper(folder) {
  const out = await run(benchPython, [path.join(here, 'whisper.py'), WHISPER, folder, String(sample.length), String(jobs)]);
  const texts = JSON.parse(out.toString());
  return score(texts.map((t) => t.toLowerCase().replace(/[^\p{L}\p{N}\s]/gu, '').replace(/\s+/g, ' ').trim()));
}

function score(heard) {
  const wrong = [];
  let ok = 0;
  sample.forEach((w, i) => { if (heard[i] === w) ok++; else wrong.push(`${w}->${heard[i] || '∅'}`); });
  return { share: ok / sample.length, ok, wrong };
}

// The sample spoken by a Piper voice, one worker per job, each WAVE file handed to done(wav, i).
// settings null: the voice's own defaults from its .onnx.json, with the pack's noise seed and lead-in.
async function piperVoice(e, settings, done) {
  const voice = await loadVoice(voicePython, undefined, e);
  const own = voice.config.inference;
  const s = settings || { ...engine.settings, lengthScale: own.length_scale, noiseScale: own.noise_scale, noiseW: own.noise_w };
  const workers = Array.from({ length: Math.min(jobs, sample.length) }, () => startWorker(voicePython, voice, s));
  let next = 0;
  try {
    await Promise.all(workers.map(async (worker) => {
      await worker.ready;
      while (next < sample.length) {
        const i = next++;
        const wav = path.join(tmp, `${e.voice}-${i}.wav`);
        const answer = await worker.speak({ text: speechText(sample[i]), wav });
        if (!answer.ok) throw new Error(`${e.voice}: ${answer.error}`);
        await done(wav, i);
      }
    }));
  } finally {
    for (const w of workers) w.stop();
  }
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'lanjian-bench-'));
try {
  fs.writeFileSync(path.join(tmp, 'words.gram'),
    `#JSGF V1.0;\ngrammar words;\npublic <word> = ${set.join(' | ')};\n`);
  fs.writeFileSync(path.join(tmp, 'words.dict'),
    set.flatMap((w) => dict.get(w).map((p, i) => `${i ? `${w}(${i + 1})` : w} ${p}`)).join('\n') + '\n');
  fs.writeFileSync(path.join(tmp, 'ctl'), sample.map((_, i) => String(i)).join('\n') + '\n');

  // Every voice decoded to 16 kHz raw PCM: the pack's clips as cut from it; flite rms and the --also
  // voice made into clips of the same family by the pack's own post-processing; the pack's voice
  // as it comes out of the engine, only resampled.
  const voices = { pack: null, flite: null, raw: null, ...(ALSO ? { also: null } : {}) };
  for (const v of Object.keys(voices)) fs.mkdirSync(voices[v] = path.join(tmp, v));
  const toClip = async (wav, folder, i) => {
    fs.writeFileSync(path.join(folder, `${i}.raw`), await decode(await encodeClip(wav, voicePython)));
    fs.rmSync(wav);
  };
  await pool(sample, async (w, i) => {
    const [off, len] = index[w];
    const clip = pack.subarray(off, off + len);
    checkClip(clip);
    fs.writeFileSync(path.join(voices.pack, `${i}.raw`), await decode(clip));
    const wav = path.join(tmp, `flite-${i}.wav`);
    await run('flite', ['-voice', 'rms', '-t', w, '-o', wav]);
    await toClip(wav, voices.flite, i);
  });
  await piperVoice(engine, engine.settings, async (wav, i) => {
    fs.writeFileSync(path.join(voices.raw, `${i}.raw`), await run('sox', ['-R', wav, ...toRaw]));
    fs.rmSync(wav);
  });
  if (ALSO) {
    // The hub keeps a voice named <lang>_<REGION>-<speaker>-<quality> under <lang>/<lang>_<REGION>/<speaker>/<quality>.
    const [locale, speaker, quality] = ALSO.split('-');
    const other = { ...engine, voice: ALSO, hub: { ...engine.hub, folder: `${locale.split('_')[0]}/${locale}/${speaker}/${quality}` } };
    await piperVoice(other, null, (wav, i) => toClip(wav, voices.also, i));
  }

  const started = Date.now();
  const results = {};
  for (const [voice, folder] of Object.entries(voices)) {
    results[voice] = { closed: await closedSet(tmp, folder, voice), open: await whisper(folder) };
  }
  const { pack: p, flite: f } = results;
  const line = (label, r, ref, ratio = 'pack/previous') => console.log(`[bench] ${label.padEnd(38)} ${r.ok}/${sample.length} = ` +
    `${pct(r.share)}${ref ? `  (ratio ${ratio} ${(r.share / ref.share).toFixed(3)})` : ''}`);
  line('pack, closed set (pocketsphinx):', p.closed, f.closed);
  line('previous voice (flite rms), closed:', f.closed);
  line(`pack, open (${WHISPER}):`, p.open, f.open);
  line('previous voice (flite rms), open:', f.open);
  line('pack voice unprocessed, closed:', results.raw.closed, p.closed, 'unprocessed/pack');
  line('pack voice unprocessed, open:', results.raw.open, p.open, 'unprocessed/pack');
  if (ALSO) {
    line(`${ALSO} as clips, closed:`, results.also.closed, p.closed, 'other/pack');
    line(`${ALSO} as clips, open:`, results.also.open, p.open, 'other/pack');
  }
  console.log(`[bench] recognition took ${((Date.now() - started) / 1000).toFixed(0)} s`);
  const met = p.closed.share >= 0.95 && p.open.share >= 0.85 && p.closed.share > f.closed.share && p.open.share > f.open.share;
  console.log(`[bench] targets (closed >= 95 %, open >= 85 %, above the previous voice on both): ${met ? 'met' : 'NOT met'}`);
  console.log(`[bench] pack misheard, closed set (first 40): ${p.closed.wrong.slice(0, 40).join(' ')}`);
  console.log(`[bench] pack misheard, open (first 40): ${p.open.wrong.slice(0, 40).join(' ')}`);
} finally {
  fs.rmSync(tmp, { recursive: true, force: true });
}
