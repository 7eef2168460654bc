// Pronunciation pack: one synthetic American-English clip per distinct headword, spoken by the
// voice of the engine record (lib/engine.mjs).
//
//   node pack.mjs <headwords.json> <out-dir> --python <venv python> [--voice <folder>] [--words <words.js>]
//
// --words names the word books (words.js): where the voice misreads a word's phonetic, the clip is
// spoken from the phonetic instead (lib/overrides.mjs); without it every clip is spoken from text.
// --voice names a folder holding the voice's .onnx and .onnx.json; without it the voice is fetched
// from the Hugging Face hub by name into the hub client's cache. Environment: LANJIAN_DATA_JOBS
// caps the worker processes (default: every core); LANJIAN_CLIP_CACHE overrides the clip cache
// folder (default: $XDG_CACHE_HOME or ~/.cache, then lanjian/clips). The cache is keyed by engine,
// voice file hashes, settings and spoken text, so a rebuild on a machine that built once only
// concatenates.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import vm from 'node:vm';
import { speechText } from './lib/speech.mjs';
import { spokenTexts, overridesReport, voicePhonemes } from './lib/overrides.mjs';
import { compareCodePoints } from './lib/books-def.mjs';
import { writeNotices, humanAudioScript } from './lib/notices.mjs';
import { engine, creditLine } from './lib/engine.mjs';
import { run } from './lib/run.mjs';
import { checkClip, clipSettings } from './lib/clip.mjs';
import { loadVoice, startWorker } from './lib/voice.mjs';

// Requests a worker has been given and not yet answered.
const IN_FLIGHT = 3;

// Raise when the worker or the post-processing computes other bytes from the same settings.
const PIPELINE_VERSION = 2;

function parseArgs(argv) {
  const [headwordsFile, outDir] = argv;
  const opt = (name) => { const i = argv.indexOf(`--${name}`); return i > 1 ? argv[i + 1] : undefined; };
  const python = opt('python'), voiceDir = opt('voice') || undefined, wordsFile = opt('words');
  if (!headwordsFile || !outDir || !python) {
    console.error('usage: node pack.mjs <headwords.json> <out-dir> --python <python> [--voice <folder>] [--words <words.js>]');
    process.exit(2);
  }
  return {
    headwordsFile, outDir, python, voiceDir, wordsFile,
    jobs: Math.max(1, Number(process.env.LANJIAN_DATA_JOBS) || os.availableParallelism()),
    cacheDir: process.env.LANJIAN_CLIP_CACHE ||
      path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache'), 'lanjian', 'clips'),
  };
}

// Tool versions join the cache key: another encoder build makes other bytes.
async function toolVersions() {
  const first = async (cmd, pattern) => {
    const text = (await run(cmd, ['--version'])).toString();
    return (text.match(pattern) || [text.trim().split('\n')[0]])[0];
  };
  return { sox: await first('sox', /v\d+[\w.]*/), lame: await first('lame', /version \S+/) };
}

function clipCache(cacheDir, voice, versions) {
  const settings = JSON.stringify({
    engine, model: voice.modelSha256, config: voice.configSha256, packages: voice.versions,
    clip: clipSettings, versions, PIPELINE_VERSION,
  });
  const fileOf = (text) => {
    const key = crypto.createHash('sha256').update(settings).update('\0').update(text).digest('hex');
    return path.join(cacheDir, key.slice(0, 2), key + '.mp3');
  };
  return { fileOf };
}

// Each worker speaks, post-processes and encodes a clip in its own process (no process per clip
// but sox's); the clip is checked here before it joins the cache.
async function synthesiseMissing(missing, { python, jobs }, voice, cache) {
  const workers = Array.from({ length: Math.min(jobs, missing.length) }, () => startWorker(python, voice, engine.settings, clipSettings));
  const failures = [];
  const cpu = { noise: 0, inference: 0, encoding: 0 };
  let next = 0, done = 0, lastReport = Date.now();
  const started = Date.now();
  // Each worker is kept IN_FLIGHT requests deep: it draws the next text's noise and encodes the last
  // clip while it speaks, so it must always have the next text in hand.
  const work = async (worker, n) => {
    await worker.ready;
    while (next < missing.length) {
      const text = missing[next++];
      const file = cache.fileOf(text);
      const part = `${file}.${process.pid}.${n}.part`;
      try {
        fs.mkdirSync(path.dirname(file), { recursive: true });
        const answer = await worker.speak({ text, clip: part });
        if (!answer.ok) throw new Error(answer.error);
        for (const k in cpu) cpu[k] += answer.cpu[k];
        checkClip(fs.readFileSync(part));
        fs.renameSync(part, file);
      } catch (e) {
        fs.rmSync(part, { force: true });
        failures.push(`${JSON.stringify(text)}: ${e.message}`);
        if (/^voice worker /.test(e.message)) break; // the process is gone; the others go on
      }
      done++;
      if (Date.now() - lastReport > 5000) {
        lastReport = Date.now();
        console.log(`[pack] synthesised ${done}/${missing.length} (${((Date.now() - started) / 1000).toFixed(0)} s)`);
      }
    }
  };
  try {
    await Promise.all(workers.flatMap((w, n) => Array.from({ length: IN_FLIGHT },
      (_, k) => work(w, `${n}.${k}`).catch((e) => { failures.push(e.message); }))));
  } finally {
    for (const w of workers) w.stop();
  }
  console.log(`[pack] synthesised ${done} clips in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  const ms = (k) => `${k} ${(cpu[k] / Math.max(1, done) * 1000).toFixed(1)}`;
  console.log(`[pack] processor time of the workers a clip, in ms: ${Object.keys(cpu).map(ms).join(', ')} (sox and lame)`);
  if (failures.length) throw new Error(`${failures.length} clips failed:\n  ${failures.sort().join('\n  ')}`);
}

// Concatenate in index order; the index lists the pairs in pack order.
function writePack(outDir, headwords, textOf, cache, voice) {
  fs.mkdirSync(outDir, { recursive: true });
  const parts = [], index = {};
  const clipOf = new Map();
  let offset = 0;
  for (const w of headwords) {
    const text = textOf.get(w);
    let clip = clipOf.get(text);
    if (!clip) {
      clip = fs.readFileSync(cache.fileOf(text));
      checkClip(clip); // the cache lies outside the build: never trust it blindly
      clipOf.set(text, clip);
    }
    parts.push(clip);
    index[w] = [offset, clip.length];
    offset += clip.length;
  }
  fs.writeFileSync(path.join(outDir, 'american.clips'), Buffer.concat(parts));
  fs.writeFileSync(path.join(outDir, 'american-index.json'), JSON.stringify(index));
  fs.writeFileSync(path.join(outDir, 'synthetic.json'), JSON.stringify([...headwords].sort(compareCodePoints)));
  fs.writeFileSync(path.join(outDir, 'human-audio.js'), humanAudioScript({}, creditLine(engine)));
  writeNotices(outDir, { engine, voiceConfig: voice.config });
  console.log(`[pack] american.clips: ${offset} bytes, ${headwords.length} clips (${clipOf.size} distinct)`);
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const headwords = JSON.parse(fs.readFileSync(args.headwordsFile, 'utf8'));
  const empty = headwords.filter((w) => !speechText(w));
  if (empty.length) throw new Error(`headwords with nothing to speak: ${empty.map((w) => JSON.stringify(w)).join(', ')}`);

  const voice = await loadVoice(args.python, args.voiceDir);
  const books = args.wordsFile && vm.runInNewContext(`${fs.readFileSync(args.wordsFile, 'utf8')}\nbooks;`);
  const { textOf, decisions } = await spokenTexts(headwords, books, (texts) => voicePhonemes(args.python, voice, texts),
    { symbols: new Set(Object.keys(voice.config.phoneme_id_map)) });
  if (books) for (const line of overridesReport(decisions)) console.log(`[pack] ${line}`);
  const cache = clipCache(args.cacheDir, voice, await toolVersions());
  const texts = [...new Set(textOf.values())];
  const missing = texts.filter((t) => !fs.existsSync(cache.fileOf(t)));
  console.log(`[pack] ${headwords.length} headwords, ${texts.length} distinct spoken texts, ` +
    `${texts.length - missing.length} cached, ${missing.length} to synthesise` +
    `${missing.length ? ` with ${Math.min(args.jobs, missing.length)} jobs` : ''} (${engine.name} ${engine.voice})`);
  if (missing.length) await synthesiseMissing(missing, args, voice, cache);
  writePack(args.outDir, headwords, textOf, cache, voice);
}

main().catch((e) => {
  console.error(`lanjian data: pronunciation pack failed: ${e.message}`);
  process.exit(1);
});
