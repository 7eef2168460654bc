// Pronunciation pack: one synthetic American-English clip per distinct headword.
//
//   node pack.mjs <headwords.json> <out-dir>
//
// Environment: LANJIAN_DATA_JOBS caps the parallel syntheses (default: every core);
// LANJIAN_CLIP_CACHE overrides the clip cache folder (default: $XDG_CACHE_HOME or ~/.cache,
// then lanjian/clips). The cache is keyed by engine, voice, spoken text and encoder settings, so a
// rebuild on a machine that built once only concatenates.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import { spawn, spawnSync } from 'node:child_process';
import { speechText } from './lib/speech.mjs';
import { frames } from './lib/mp3.mjs';
import { compareCodePoints } from './lib/books-def.mjs';
import { writeNotices, humanAudioScript } from './lib/notices.mjs';
import { engine, creditLine } from './lib/engine.mjs';

// Encoding of every clip. A change here changes the cache key.
const ENGINE = engine.name.toLowerCase();
const VOICE = engine.voice;
const SAMPLE_RATE = 16000;
const TARGET_DBFS = -3;
const MIN_SECONDS = 0.45;
// Silence kept on both sides of the trimmed speech. Without it the onset is coded in the stream's
// first frames while the encoder's bit reservoir is still empty: the recogniser benchmark loses
// about three points, and the margin gains nothing when the reservoir is disabled.
const MARGIN_SECONDS = 0.1;
// Silence trimming: speech starts and ends at the first 5 ms above -50 dBFS, so the short burst of
// a final stop ("put", "bit") after its closure is kept.
const SILENCE = ['silence', '1', '0.005', '-50d', 'reverse', 'silence', '1', '0.005', '-50d', 'reverse'];
const LAME_ARGS = ['-r', '-s', '16', '--bitwidth', '16', '--signed', '--little-endian',
  '-m', 'm', '-b', '24', '--cbr', '-t', '--quiet', '-', '-'];
// Speech checks: the engine exits 0 even when it produced silence.
const MIN_PEAK = 0.05; // of full scale, before normalisation
const MIN_VOICED_SECONDS = 0.08; // 10 ms windows above -40 dBFS after normalisation
const PIPELINE_VERSION = 1;

const [headwordsFile, outDir] = process.argv.slice(2);
if (!headwordsFile || !outDir) {
  console.error('usage: node pack.mjs <headwords.json> <out-dir>');
  process.exit(2);
}

const jobs = Math.max(1, Number(process.env.LANJIAN_DATA_JOBS) || os.availableParallelism());
const cacheDir = process.env.LANJIAN_CLIP_CACHE ||
  path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache'), 'lanjian', 'clips');

// Tool versions join the cache key: another engine or encoder build makes other bytes.
const versionOf = (cmd, pattern) => {
  // flite --version exits 1 after printing its version.
  const r = spawnSync(cmd, ['--version'], { encoding: 'utf8' });
  const text = `${r.stdout}${r.stderr}`;
  return (text.match(pattern) || [text.trim().split('\n')[0]])[0];
};
const versions = {
  flite: versionOf('flite', /flite-[\w.-]+/),
  sox: versionOf('sox', /v\d+[\w.]*/),
  lame: versionOf('lame', /version \S+/),
};
const settings = JSON.stringify({ ENGINE, VOICE, SAMPLE_RATE, TARGET_DBFS, MIN_SECONDS, MARGIN_SECONDS, SILENCE, LAME_ARGS, PIPELINE_VERSION, versions });
const cacheKey = (text) => crypto.createHash('sha256').update(settings).update('\0').update(text).digest('hex');
const cachePath = (key) => path.join(cacheDir, key.slice(0, 2), key + '.mp3');

function run(cmd, args, input) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    const out = [], err = [];
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => err.push(d));
    child.on('error', reject);
    child.on('close', (code) => {
      if (code === 0) resolve(Buffer.concat(out));
      else reject(new Error(`${cmd} exited ${code}: ${Buffer.concat(err).toString().trim()}`));
    });
    child.stdin.on('error', () => {});
    child.stdin.end(input ?? null);
  });
}

// 16-bit mono PCM samples of a RIFF/WAVE file (chunks walked, not assumed at fixed places).
function wavSamples(buf) {
  if (buf.length < 12 || buf.toString('ascii', 0, 4) !== 'RIFF' || buf.toString('ascii', 8, 12) !== 'WAVE') {
    throw new Error('engine output is not a WAVE file');
  }
  let pos = 12;
  while (pos + 8 <= buf.length) {
    const id = buf.toString('ascii', pos, pos + 4), size = buf.readUInt32LE(pos + 4);
    if (id === 'data') {
      const end = Math.min(buf.length, pos + 8 + size);
      const b = buf.subarray(pos + 8, end - ((end - pos - 8) % 2));
      return new Int16Array(b.buffer.slice(b.byteOffset, b.byteOffset + b.length));
    }
    pos += 8 + size + (size % 2);
  }
  throw new Error('WAVE file without data');
}

function peakOf(samples) {
  let p = 0;
  for (const s of samples) { const a = Math.abs(s); if (a > p) p = a; }
  return p / 32768;
}

function voicedSeconds(samples) {
  const win = SAMPLE_RATE / 100, floor = 32768 * 10 ** (-40 / 20);
  let voiced = 0;
  for (let i = 0; i + win <= samples.length; i += win) {
    let sum = 0;
    for (let j = i; j < i + win; j++) sum += samples[j] * samples[j];
    if (Math.sqrt(sum / win) > floor) voiced++;
  }
  return voiced / 100;
}

async function synthesise(text, tmp) {
  const wav = path.join(tmp, crypto.randomBytes(8).toString('hex') + '.wav');
  try {
    await run('flite', ['-voice', VOICE, '-t', text, '-o', wav]);
    const raw = fs.readFileSync(wav);
    const samples = wavSamples(raw);
    if (!samples.length) throw new Error('the engine produced no audio');
    if (peakOf(samples) < MIN_PEAK) throw new Error('the engine produced silence');
    const pcm = await run('sox', ['-R', wav, '-t', 'raw', '-e', 'signed-integer', '-b', '16', '-c', '1',
      '-r', String(SAMPLE_RATE), '-', ...SILENCE, 'norm', String(TARGET_DBFS), 'rate', String(SAMPLE_RATE)]);
    const trimmed = new Int16Array(pcm.buffer.slice(pcm.byteOffset, pcm.byteOffset + pcm.length - (pcm.length % 2)));
    if (voicedSeconds(trimmed) < MIN_VOICED_SECONDS) throw new Error('too little speech after trimming');
    // A margin of silence on both sides, then short words padded evenly so players do not clip them.
    const margin = Math.round(MARGIN_SECONDS * SAMPLE_RATE);
    const length = Math.max(trimmed.length + 2 * margin, Math.ceil(MIN_SECONDS * SAMPLE_RATE));
    const padded = new Int16Array(length);
    padded.set(trimmed, Math.floor((length - trimmed.length) / 2));
    const mp3 = await run('lame', LAME_ARGS, Buffer.from(padded.buffer, padded.byteOffset, padded.byteLength));
    checkClip(mp3);
    return mp3;
  } finally {
    fs.rmSync(wav, { force: true });
  }
}

// Exactly the synthetic family's format: MPEG-2 Layer III, 24 kbit/s, 16 kHz, mono, no CRC,
// original, no emphasis, 108-byte frames, nothing else in the stream.
export function checkClip(mp3) {
  const list = frames(mp3);
  if (!list.length) throw new Error('encoder produced no frames');
  for (const f of list) {
    if (f.version !== 2 || f.bitrate !== 24000 || f.sampleRate !== SAMPLE_RATE || f.channelMode !== 3 ||
        f.crc || !f.original || f.emphasis !== 0 || f.length !== 108) {
      throw new Error(`frame at byte ${f.pos} is not 24 kbit/s 16 kHz mono MPEG-2 Layer III`);
    }
  }
}

async function main() {
  const headwords = JSON.parse(fs.readFileSync(headwordsFile, 'utf8'));
  const textOf = new Map(headwords.map((w) => [w, speechText(w)]));
  const empty = headwords.filter((w) => !textOf.get(w));
  if (empty.length) throw new Error(`headwords with nothing to speak: ${empty.map((w) => JSON.stringify(w)).join(', ')}`);
  const texts = [...new Set(textOf.values())];
  const missing = texts.filter((t) => !fs.existsSync(cachePath(cacheKey(t))));
  console.log(`[pack] ${headwords.length} headwords, ${texts.length} distinct spoken texts, ` +
    `${texts.length - missing.length} cached, ${missing.length} to synthesise with ${jobs} jobs (${ENGINE} ${VOICE})`);

  const failures = [];
  if (missing.length) {
    fs.mkdirSync(cacheDir, { recursive: true });
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'lanjian-clips-'));
    let next = 0, done = 0, lastReport = Date.now();
    const started = Date.now();
    const worker = async () => {
      while (next < missing.length) {
        const text = missing[next++];
        try {
          const mp3 = await synthesise(text, tmp);
          const file = cachePath(cacheKey(text));
          fs.mkdirSync(path.dirname(file), { recursive: true });
          const part = `${file}.${process.pid}.part`;
          fs.writeFileSync(part, mp3);
          fs.renameSync(part, file);
        } catch (e) {
          failures.push(`${JSON.stringify(text)}: ${e.message}`);
        }
        done++;
        if (Date.now() - lastReport > 5000) {
          lastReport = Date.now();
          console.log(`[pack] synthesised ${done}/${missing.length} (${((Date.now() - started) / 1000).toFixed(0)} s)`);
        }
      }
    };
    try {
      await Promise.all(Array.from({ length: Math.min(jobs, missing.length) }, worker));
    } finally {
      fs.rmSync(tmp, { recursive: true, force: true });
    }
    console.log(`[pack] synthesised ${done} clips in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  }
  if (failures.length) {
    throw new Error(`${failures.length} clips failed:\n  ${failures.sort().join('\n  ')}`);
  }

  // Concatenate in index order; the index lists the pairs in pack order.
  fs.mkdirSync(outDir, { recursive: true });
  const parts = [], index = {};
  const clipOf = new Map();
  let offset = 0;
  for (const w of headwords) {
    const text = textOf.get(w);
    let clip = clipOf.get(text);
    if (!clip) {
      clip = fs.readFileSync(cachePath(cacheKey(text)));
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
  writeNotices(outDir, { engine, engineVersion: versions.flite });
  console.log(`[pack] american.clips: ${offset} bytes, ${headwords.length} clips (${clipOf.size} distinct)`);
}

main().catch((e) => {
  console.error(`lanjian data: pronunciation pack failed: ${e.message}`);
  process.exit(1);
});
