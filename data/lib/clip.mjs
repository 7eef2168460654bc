// From an engine's WAVE output to one clip of the synthetic family, and the check of that family:
// MPEG-2 Layer III, 24 kbit/s CBR, 16 kHz, mono, no CRC, original, no emphasis, 108-byte frames,
// nothing else in the stream. The pack build and the intelligibility bench both encode this way.
import fs from 'node:fs';
import { run } from './run.mjs';
import { frames } from './mp3.mjs';

export const SAMPLE_RATE = 16000;
const TARGET_DBFS = -3;
const MIN_SECONDS = 0.45;
// Silence kept on both sides of the trimmed speech. Without it the onset is coded in the stream's
// first frames while the encoder's bit reservoir is still empty: the recogniser benchmark loses
// about three points, and the margin gains nothing when the reservoir is disabled.
const MARGIN_SECONDS = 0.1;
// Silence trimming: speech starts and ends at the first 5 ms above -60 dBFS. The voice leaves
// hardly any silence of its own but ends words in a soft tail between -50 and -60 dBFS (the release
// of a final consonant, breath): a -50 dBFS threshold cut about 90 ms of it and cost the closed-set
// recogniser two points.
const SILENCE = ['silence', '1', '0.005', '-60d', 'reverse', 'silence', '1', '0.005', '-60d', 'reverse'];
// -q 0: the encoder's most thorough search; at 24 kbit/s it keeps a little more of the speech
// (both recognisers gain about one point, and a clip still encodes in milliseconds).
const LAME_ARGS = ['-r', '-s', '16', '--bitwidth', '16', '--signed', '--little-endian',
  '-m', 'm', '-b', '24', '--cbr', '-q', '0', '-t', '--quiet', '-', '-'];
// Speech checks: an engine can succeed and still produce silence.
const MIN_PEAK = 0.05; // of full scale, before normalisation
const MIN_VOICED_SECONDS = 0.08; // 10 ms windows above -40 dBFS after normalisation

// Everything above that shapes a clip's bytes; it joins the clip cache key.
export const clipSettings = { SAMPLE_RATE, TARGET_DBFS, MIN_SECONDS, MARGIN_SECONDS, SILENCE, LAME_ARGS, MIN_PEAK, MIN_VOICED_SECONDS };

// 16-bit mono PCM samples of a RIFF/WAVE file (chunks walked, not assumed at fixed places).
export function wavSamples(buf) {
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

// The clip of the speech in a WAVE file: silence trimmed, level normalised, resampled to 16 kHz,
// a margin of silence on both sides, short words padded evenly so players do not clip them, encoded.
export async function encodeClip(wavFile) {
  const samples = wavSamples(fs.readFileSync(wavFile));
  if (!samples.length) throw new Error('the engine produced no audio');
  if (peakOf(samples) < MIN_PEAK) throw new Error('the engine produced silence');
  // -R: sox's dither draws from a fixed seed.
  const pcm = await run('sox', ['-R', wavFile, '-t', 'raw', '-e', 'signed-integer', '-b', '16', '-c', '1',
    '-r', String(SAMPLE_RATE), '-', ...SILENCE, 'norm', String(TARGET_DBFS), 'rate', String(SAMPLE_RATE)]);
  const trimmed = new Int16Array(pcm.buffer.slice(pcm.byteOffset, pcm.byteOffset + pcm.length - (pcm.length % 2)));
  if (voicedSeconds(trimmed) < MIN_VOICED_SECONDS) throw new Error('too little speech after trimming');
  const margin = Math.round(MARGIN_SECONDS * SAMPLE_RATE);
  const length = Math.max(trimmed.length + 2 * margin, Math.ceil(MIN_SECONDS * SAMPLE_RATE));
  const padded = new Int16Array(length);
  padded.set(trimmed, Math.floor((length - trimmed.length) / 2));
  const mp3 = await run('lame', LAME_ARGS, Buffer.from(padded.buffer, padded.byteOffset, padded.byteLength));
  checkClip(mp3);
  return mp3;
}

// Throws unless the stream is exactly the synthetic family's format.
export function checkClip(mp3) {
  const list = frames(mp3);
  if (!list.length) throw new Error('encoder produced no frames');
  for (const f of list) {
    if (f.version !== 2 || f.bitrate !== 24000 || f.sampleRate !== SAMPLE_RATE || f.channelMode !== 3 ||
        f.crc || !f.original || f.emphasis !== 0 || f.length !== 108) {
      throw new Error(`frame at byte ${f.pos} is not 24 kbit/s 16 kHz mono MPEG-2 Layer III`);
    }
  }
  // A Xing/Info header frame would sit right after the side information (9 bytes in MPEG-2 mono).
  const tag = mp3.toString('latin1', 4 + 9, 4 + 9 + 4);
  if (tag === 'Xing' || tag === 'Info') throw new Error('the stream starts with a Xing/Info header frame');
}
