// From an engine's WAVE output to one clip of the synthetic family, and the check of that family:
// MPEG-2 Layer III, 24 kbit/s CBR, 16 kHz, mono, no CRC, original, no emphasis, 108-byte frames,
// nothing else in the stream. The pack build and the intelligibility bench both encode this way.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { run } from './run.mjs';
import { frames } from './mp3.mjs';

const CLIP_TOOL = path.join(path.dirname(fileURLToPath(import.meta.url)), 'clip_encode.py');

export const SAMPLE_RATE = 16000;
const TARGET_DBFS = -3;
// Short words are padded to 0.58 s: with the encoder's delay and flush that is 19 frames (2,052
// bytes, 0.68 s), the synthetic family's shortest clip.
const MIN_SECONDS = 0.58;
// Silence kept on both sides of the trimmed speech. Without it the onset is coded in the stream's
// first frames while the encoder's bit reservoir is still empty: the recogniser benchmark loses
// about three points, and the margin gains nothing when the reservoir is disabled. On the bench's
// 500 words Whisper hears the margins worse only when the clip is not encoded (+5.0 ± 1.6 points
// without them); encoded without margins it gains nothing (-1.0 ± 1.7) and wav2vec2 and the closed
// set lose 4 to 5 points.
const MARGIN_SECONDS = 0.1;
// Silence trimming: speech starts and ends at the first 5 ms above -60 dBFS. The voice leaves
// hardly any silence of its own but ends words in a soft tail between -50 and -60 dBFS (the release
// of a final consonant, breath): a -50 dBFS threshold cut about 90 ms of it and cost the closed-set
// recogniser two points.
const SILENCE = ['silence', '1', '0.005', '-60d', 'reverse', 'silence', '1', '0.005', '-60d', 'reverse'];
// After the resampling a gentle compander lifts the soft parts of a word (an h, a final
// consonant's release: 5 dB at -55 dBFS, 4 dB at -30) and the peak goes back to -3 dBFS. Coded at
// 24 kbit/s without it, those parts lost most of their detail: on the intelligibility bench's 500
// words Whisper heard the pack 4.0 ± 1.2 points better with it (h-words heard as p-words: "hence"
// as "Pence", "hurdle" as "Turtle"), wav2vec2 0.0 ± 1.2 and the closed set -0.6 ± 1.1. A stronger
// lift, a faster one or lifted highs on top gained Whisper no more (3.8, 2.8, 1.6 points). sox
// starts the compander from a full-scale level, so a word's first 100 ms or so get a few dB less
// lift; starting it from silence (initial level -90 dB) gained nothing (-0.4 ± 1.0 / -0.4 ± 1.3 /
// +1.2 ± 0.7), nor did it with a medium lift (-1.8 / -3.0 / -0.2) or looking 3 ms ahead
// (-2.2 / -1.0 / -0.8).
const FILTER = ['compand', '0.003,0.08', '-70,-70,-55,-50,-30,-26,0,0', 'gain', '-n', String(TARGET_DBFS)];
// -q 2, lame's own recommendation for quality: on the intelligibility bench's 500 words it is heard
// no worse than the exhaustive -q 0 by either open recogniser (Whisper +1.6, wav2vec2 +1.0 points,
// the closed set -1.6, each within about 1.5 standard errors) and encodes a clip in a quarter of the
// time. A wider low-pass (7 or 7.5 kHz) cost the closed set 3 to 5 points for no gain on the others;
// 6.5 kHz 0.0 / +1.0 / -2.0, -q 3 -1.4 / 0.0 / +1.8, the adaptive threshold of hearing set off by
// +10 or -10 dB (--athaa-sensitivity) -1.2 / +0.4 / +0.6 and -1.4 / +0.4 / +0.8 (Whisper / wav2vec2 /
// closed set, against the pack with the compander). lame 3.100's command line applies few other
// settings: its block-switching and psychoacoustic switches (--noshort, --allshort, --athtype,
// --ns-*, --temporal-masking) leave the stream's bytes as they are.
const LAME_ARGS = ['-r', '-s', '16', '--bitwidth', '16', '--signed', '--little-endian',
  '-m', 'm', '-b', '24', '--cbr', '-q', '2', '-t', '--quiet', '-', '-'];
// Speech checks: an engine can succeed and still produce silence.
const MIN_PEAK = 0.05; // of full scale, before normalisation
const MIN_VOICED_SECONDS = 0.08; // 10 ms windows above -40 dBFS after normalisation

// Everything above that shapes a clip's bytes; it joins the clip cache key.
export const clipSettings = { SAMPLE_RATE, TARGET_DBFS, MIN_SECONDS, MARGIN_SECONDS, SILENCE, FILTER, LAME_ARGS, MIN_PEAK, MIN_VOICED_SECONDS };

// The clip of the speech in a WAVE file (another engine's output; the voice workers encode their own
// the same way): silence trimmed, level normalised, resampled to 16 kHz, soft parts lifted, a margin of silence on both
// sides, short words padded evenly so players do not clip them, encoded. The work is done by
// clip_encode.py with the settings above, in the data build's Python.
export async function encodeClip(wavFile, python) {
  const mp3 = await run(python, [CLIP_TOOL, JSON.stringify(clipSettings), wavFile]);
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
