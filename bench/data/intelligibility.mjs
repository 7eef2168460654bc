// Intelligibility of the pronunciation pack, held against the same voice's unprocessed output on the
// same words (paired): what the pack's processing (trim, level, 16 kHz, 24 kbit/s MP3) costs.
//
// A seeded sample of single-word headwords that the closed-set recogniser can spell out. Each word
// is synthesised afresh by the pack's own worker (the pack's voice and synthesis settings, and the
// pack's text: the book's phonetic where the build overrides the voice):
//   - unprocessed: the voice's output, only resampled to 16 kHz;
//   - pack: the word's clip as cut from the pack (checked to be the clip the same output encodes
//     to with today's settings, so that both rows hear one utterance);
//   - with --variants: the same output encoded with other clip settings (VARIANTS below), each
//     paired against the pack.
// Heard by three recognisers: Whisper (openai/whisper-small, greedy), a CTC model
// (facebook/wav2vec2-base-960h, greedy), both from the Hugging Face hub, scored strictly and
// forgivingly (bench/data/scoring.mjs says what is forgiven) with a character error rate; and
// pocketsphinx choosing one word of a closed set of headwords. Every row prints its share, and the
// paired difference to its reference with that difference's standard error. Also prints the clip
// size and duration distributions of the whole pack.
//
//   bench/data/setup    # once: the recognisers' tooling in .venv-bench
//   node bench/data/intelligibility.mjs <content-dir> [--sample 500] [--set 5000] [--seed 1]
//        [--whisper openai/whisper-small] [--ctc facebook/wav2vec2-base-960h] [--threads 4]
//        [--whisper-sample N] [--variants q0,lowpass7,...] [--variant-recognisers ctc,closed]
//
// Target: the pack within 3 points of its own unprocessed voice on Whisper (forgiving).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';
import { run } from '../../data/lib/run.mjs';
import { checkClip, clipSettings } from '../../data/lib/clip.mjs';
import { spokenTexts, voicePhonemes } from '../../data/lib/overrides.mjs';
import { engine } from '../../data/lib/engine.mjs';
import { loadVoice, startWorker } from '../../data/lib/voice.mjs';
import { rng, shuffle } from './sample.mjs';
import { judge } from './scoring.mjs';

const MODEL = '/usr/share/pocketsphinx/model/en-us';
const here = path.dirname(fileURLToPath(import.meta.url));
const benchPython = path.join(here, '..', '..', '.venv-bench', 'bin', 'python');
const voicePython = path.join(here, '..', '..', '.venv', 'bin', 'python');
const CLIP_TOOL = path.join(here, '..', '..', 'data', 'lib', 'clip_encode.py');
const args = process.argv.slice(2);
const dir = args[0];
const opt = (name, def) => { const i = args.indexOf(`--${name}`); return i > 0 ? args[i + 1] : def; };
const SAMPLE = Number(opt('sample', 500)), SET = Number(opt('set', 5000)), SEED = Number(opt('seed', 1));
const WHISPER = opt('whisper', 'openai/whisper-small'), CTC = opt('ctc', 'facebook/wav2vec2-base-960h');
const THREADS = Number(opt('threads', 4));
// Whisper hears the first N words of the sample (all by default): on four threads it takes seconds
// a clip.
const WHISPER_SAMPLE = Math.min(SAMPLE, Number(opt('whisper-sample', SAMPLE)));
const jobs = Math.max(1, Number(process.env.LANJIAN_DATA_JOBS) || Math.min(4, os.availableParallelism()));
if (!dir) { console.error('usage: node intelligibility.mjs <content-dir> [--sample N] [--set N] [--seed N] [--whisper MODEL] [--ctc MODEL] [--threads N] [--variants A,B]'); process.exit(2); }
if (!fs.existsSync(benchPython)) { console.error('no .venv-bench: run bench/data/setup first'); process.exit(2); }
if (!fs.existsSync(voicePython)) { console.error('no .venv: run scripts/setup first'); process.exit(2); }

// Clip settings tried against today's, all inside the synthetic family's format (16 kHz,
// 24 kbit/s CBR, 108-byte frames): lame's search effort, its low-pass and adaptive threshold of
// hearing, the level, the compander, band-limiting before the encoder, the margins. lame() keeps the
// pack's own -q unless another is given; compand() ends on the pack's peak level.
const lame = (...extra) => {
  const a = extra.includes('-q') ? clipSettings.LAME_ARGS.filter((x, i, all) => x !== '-q' && all[i - 1] !== '-q') : clipSettings.LAME_ARGS;
  return [...a.slice(0, -2), ...extra, '-', '-'];
};
const lowpass = (kHz) => lame('--lowpass', kHz, '--resample', '16');
const [, SOFT_TIMING, SOFT_CURVE] = clipSettings.FILTER;
const MEDIUM_CURVE = '-70,-70,-55,-45,-30,-22,0,0';
const compand = (timing, curve, ...start) => ['compand', timing, curve, ...start, 'gain', '-n', String(clipSettings.TARGET_DBFS)];
const VARIANTS = {
  q0: { LAME_ARGS: lame('-q', '0') },
  lowpass5: { LAME_ARGS: lowpass('5') },
  lowpass7: { LAME_ARGS: lowpass('7') },
  lowpass75: { LAME_ARGS: lowpass('7.5') },
  // The pack's compander ends on its peak level: -6 there too.
  level6: { TARGET_DBFS: -6, FILTER: [...clipSettings.FILTER.slice(0, -1), '-6'] },
  // Before the encoder: no compander, a stronger or a faster one, band-limiting or the highs
  // lifted 6 dB above 3 kHz ahead of it.
  uncompanded: { FILTER: [] },
  compand2: { FILTER: compand(SOFT_TIMING, '-70,-64,-55,-40,-30,-18,0,0') },
  compandFast: { FILTER: compand('0.001,0.03', MEDIUM_CURVE) },
  // The compander told that a word starts from silence (an initial level of -90 dB): without it
  // sox assumes a full-scale start and lifts a word's first 100 ms or so (an initial h) hardly at
  // all. Soft and medium lifts, and the soft one looking 3 ms ahead.
  compandInit: { FILTER: compand(SOFT_TIMING, SOFT_CURVE, '0', '-90') },
  compandInitMedium: { FILTER: compand(SOFT_TIMING, MEDIUM_CURVE, '0', '-90') },
  compandInitAhead: { FILTER: compand(SOFT_TIMING, SOFT_CURVE, '0', '-90', '0.003') },
  band: { FILTER: ['sinc', '80-5500', ...clipSettings.FILTER] },
  treble6: { FILTER: ['treble', '6', '3000', ...clipSettings.FILTER] },
  margin25: { MARGIN_SECONDS: 0.25 },
  bare: { MARGIN_SECONDS: 0, MIN_SECONDS: 0 },
  // The leading margin shortened (a short word's padding then follows its speech), the trailing
  // one kept; and the even padding alone moved behind the speech.
  lead0: { LEAD_SECONDS: 0, TRAIL_SECONDS: 0.1 },
  lead20: { LEAD_SECONDS: 0.02, TRAIL_SECONDS: 0.1 },
  lead40: { LEAD_SECONDS: 0.04, TRAIL_SECONDS: 0.1 },
  padEnd: { LEAD_SECONDS: 0.1, TRAIL_SECONDS: 0.1 },
  // The adaptive threshold of hearing set off by 10 dB either way, lame's -q 3 and a 6.5 kHz
  // low-pass (the pack's own is lame's choice, about 5.8 kHz).
  athaa10: { LAME_ARGS: lame('--athaa-sensitivity', '10') },
  athaaLow10: { LAME_ARGS: lame('--athaa-sensitivity', '-10') },
  q3: { LAME_ARGS: lame('-q', '3') },
  lowpass65: { LAME_ARGS: lowpass('6.5') },
  // Everything the pack does but the encoding: what the MP3 step alone costs.
  unencoded: { PCM: true },
  unencodedBare: { PCM: true, MARGIN_SECONDS: 0, MIN_SECONDS: 0 },
  unencodedMargin25: { PCM: true, MARGIN_SECONDS: 0.25 },
  unencodedLead0: { PCM: true, LEAD_SECONDS: 0, TRAIL_SECONDS: 0.1 },
};
const variants = (opt('variants', '') || '').split(',').filter(Boolean);
for (const v of variants) if (!VARIANTS[v]) { console.error(`unknown variant ${v}: ${Object.keys(VARIANTS).join(', ')}`); process.exit(2); }
const variantRecognisers = new Set((opt('variant-recognisers', 'whisper,ctc,closed')).split(','));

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

// Pronunciations the closed-set recogniser knows; only headwords it can spell out are sampled.
const dict = new Map();
for (const line of fs.readFileSync(path.join(MODEL, 'cmudict-en-us.dict'), 'utf8').split('\n')) {
  const m = line.match(/^(\S+?)(\(\d+\))?\s+(.+)$/);
  if (!m) continue;
  if (!dict.has(m[1])) dict.set(m[1], []);
  dict.get(m[1]).push(m[3].trim());
}
const pronunciations = (w) => dict.get(w) || [];
const single = [...new Set(books.flat().map((e) => e[0]))].filter((w) => /^[a-z]{2,}$/.test(w) && dict.has(w) && index[w]);
const rand = rng(SEED);
const set = shuffle(single, rand).slice(0, SET).sort();
const sample = shuffle(set, rand).slice(0, SAMPLE);
distributions();
console.log(`[bench] ${single.length} single-word headwords known to the closed-set recogniser; set ${set.length}, ` +
  `sample ${sample.length} (seed ${SEED}: ${sample.slice(0, 8).join(', ')}, …)`);

const toRaw = ['-t', 'raw', '-e', 'signed-integer', '-b', '16', '-c', '1', '-r', '16000', '-'];
const decode = (mp3) => run('lame', ['--decode', '--mp3input', '--quiet', '-t', '-', '-'], mp3);

// Closed set: pocketsphinx, sharded; each process takes a slice of the control file.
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
  return sample.map((w, i) => ({ strict: hyps.get(i) === w, forgiving: hyps.get(i) === w, cer: 0, heard: hyps.get(i) || '' }));
}

async function openSet(kind, model, folder, threads, count = sample.length) {
  const out = await run(benchPython, [path.join(here, 'recognise.py'), kind, model, folder, String(count), String(threads)]);
  return JSON.parse(out.toString()).map((t, i) => ({ ...judge(sample[i], t, pronunciations), heard: t }));
}

// Share of a column, and the paired difference of two rows: mean and standard error.
const share = (r, key) => r.filter((x) => x[key]).length / r.length;
function paired(a, b, key) {
  const d = a.map((x, i) => Number(!!x[key]) - Number(!!b[i][key]));
  const mean = d.reduce((s, x) => s + x, 0) / d.length;
  const sd = Math.sqrt(d.reduce((s, x) => s + (x - mean) ** 2, 0) / (d.length - 1));
  return { mean, se: sd / Math.sqrt(d.length) };
}
const meanCer = (r) => r.reduce((s, x) => s + x.cer, 0) / r.length;

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'lanjian-bench-'));
try {
  fs.writeFileSync(path.join(tmp, 'words.gram'),
    `#JSGF V1.0;\ngrammar words;\npublic <word> = ${set.join(' | ')};\n`);
  fs.writeFileSync(path.join(tmp, 'words.dict'),
    set.flatMap((w) => dict.get(w).map((p, i) => `${i ? `${w}(${i + 1})` : w} ${p}`)).join('\n') + '\n');
  fs.writeFileSync(path.join(tmp, 'ctl'), sample.map((_, i) => String(i)).join('\n') + '\n');

  const rows = { unprocessed: null, pack: null, ...Object.fromEntries(variants.map((v) => [v, null])) };
  for (const r of Object.keys(rows)) fs.mkdirSync(rows[r] = path.join(tmp, r));
  const settingsFile = (name) => JSON.stringify({ ...clipSettings, ...VARIANTS[name] });

  // One utterance per word from the pack's own worker; every row is made from it.
  const voice = await loadVoice(voicePython);
  // Each word as the pack speaks it: from its text, or from the book's phonetic where the build
  // overrides the voice (data/lib/overrides.mjs).
  const { textOf } = await spokenTexts(sample, books, (texts) => voicePhonemes(voicePython, voice, texts),
    { symbols: new Set(Object.keys(voice.config.phoneme_id_map)) });
  const workers = Array.from({ length: Math.min(jobs, sample.length) }, () => startWorker(voicePython, voice));
  let next = 0, samePack = 0;
  try {
    await Promise.all(workers.map(async (worker) => {
      await worker.ready;
      while (next < sample.length) {
        const i = next++, w = sample[i];
        const wav = path.join(tmp, `${i}.wav`);
        const answer = await worker.speak({ text: textOf.get(w), wav });
        if (!answer.ok) throw new Error(`${w}: ${answer.error}`);
        fs.writeFileSync(path.join(rows.unprocessed, `${i}.raw`), await run('sox', ['-R', wav, ...toRaw]));
        const [off, len] = index[w];
        const clip = pack.subarray(off, off + len);
        checkClip(clip);
        fs.writeFileSync(path.join(rows.pack, `${i}.raw`), await decode(clip));
        const again = await run(voicePython, [CLIP_TOOL, JSON.stringify(clipSettings), wav]);
        if (again.equals(clip)) samePack++;
        for (const v of variants) {
          if (VARIANTS[v].PCM) {
            fs.writeFileSync(path.join(rows[v], `${i}.raw`), await run(voicePython, [CLIP_TOOL, settingsFile(v), wav, '--pcm']));
            continue;
          }
          const mp3 = await run(voicePython, [CLIP_TOOL, settingsFile(v), wav]);
          checkClip(mp3);
          fs.writeFileSync(path.join(rows[v], `${i}.raw`), await decode(mp3));
        }
        fs.rmSync(wav);
      }
    }));
  } finally {
    for (const w of workers) w.stop();
  }
  console.log(`[bench] ${samePack}/${sample.length} pack clips are byte for byte the clip of the utterance heard unprocessed`);

  // Whisper is the slow one: the rows share the threads, one process each.
  const started = Date.now();
  const results = Object.fromEntries(Object.keys(rows).map((r) => [r, {}]));
  const heardBy = (r, kind) => r === 'unprocessed' || r === 'pack' || variantRecognisers.has(kind);
  // --whisper-sample 0 leaves Whisper out (a quick look at the variants with the other two).
  const whisperRows = WHISPER_SAMPLE ? Object.keys(rows).filter((r) => heardBy(r, 'whisper')) : [];
  await Promise.all(whisperRows.map(async (r) => {
    results[r].whisper = await openSet('whisper', WHISPER, rows[r], Math.max(1, Math.floor(THREADS / whisperRows.length)), WHISPER_SAMPLE);
  }));
  for (const r of Object.keys(rows)) {
    if (heardBy(r, 'ctc')) results[r].ctc = await openSet('ctc', CTC, rows[r], THREADS);
    if (heardBy(r, 'closed')) results[r].closed = await closedSet(tmp, rows[r], r);
  }
  console.log(`[bench] recognition took ${((Date.now() - started) / 1000).toFixed(0)} s`);

  const recognisers = { whisper: WHISPER, ctc: CTC, closed: `pocketsphinx, closed set of ${set.length}` };
  const diff = (a, b, key) => { const p = paired(a, b, key); return `${(100 * p.mean).toFixed(1)} ± ${(100 * p.se).toFixed(1)} points`; };
  for (const [kind, label] of Object.entries(recognisers)) {
    console.log(`[bench] ${label}${kind === 'whisper' ? ` (the first ${WHISPER_SAMPLE} words)` : ''}:`);
    for (const r of Object.keys(rows)) {
      const res = results[r][kind];
      if (!res) continue;
      const ref = r === 'unprocessed' ? null : r === 'pack' ? results.unprocessed[kind] : results.pack[kind];
      const open = kind !== 'closed';
      let line = `[bench]   ${r.padEnd(12)} ${open ? `strict ${pct(share(res, 'strict'))}, forgiving ` : ''}${pct(share(res, 'forgiving'))}` +
        (open ? `, CER ${pct(meanCer(res))}` : '');
      if (ref) line += `; against ${r === 'pack' ? 'unprocessed' : 'pack'}: ${diff(res, ref, 'forgiving')}` + (open ? ` (strict ${diff(res, ref, 'strict')})` : '');
      console.log(line);
    }
  }
  if (WHISPER_SAMPLE) {
    const p = paired(results.pack.whisper, results.unprocessed.whisper, 'forgiving');
    console.log(`[bench] target (pack within 3 points of the unprocessed voice on ${WHISPER}, forgiving): ` +
      `${-p.mean <= 0.03 ? 'met' : 'NOT met'} (${(100 * p.mean).toFixed(1)} ± ${(100 * p.se).toFixed(1)})`);
  }
  for (const kind of WHISPER_SAMPLE ? ['whisper', 'ctc'] : ['ctc']) {
    const wrong = results.pack[kind].map((r, i) => (r.forgiving ? null : `${sample[i]}->${r.heard || '∅'}`)).filter(Boolean);
    console.log(`[bench] pack misheard by ${recognisers[kind]} (first 30): ${wrong.slice(0, 30).join(' | ')}`);
    // The words that make the paired difference: heard right in one row only.
    const only = (a, b) => results[a][kind].map((r, i) => (r.forgiving && !results[b][kind][i].forgiving
      ? `${sample[i]}->${results[b][kind][i].heard || '∅'}` : null)).filter(Boolean);
    console.log(`[bench]   right unprocessed only (pack heard; first 40): ${only('unprocessed', 'pack').slice(0, 40).join(' | ')}`);
    console.log(`[bench]   right in the pack only (unprocessed heard; first 40): ${only('pack', 'unprocessed').slice(0, 40).join(' | ')}`);
  }
} finally {
  fs.rmSync(tmp, { recursive: true, force: true });
}
