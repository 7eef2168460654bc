// The three audio notices of the web content set. This edition has no human recordings, so the
// recording notices say so rather than describe a collection it does not ship.
import fs from 'node:fs';
import path from 'node:path';
import { dataScript } from './script.mjs';
import { voiceAddress } from './engine.mjs';

const BOM = '\ufeff';

// human-audio.js: the recording credits, then the credits line of every synthetic clip.
export function humanAudioScript(credits, syntheticCredit) {
  return dataScript(['humanAudioCredits', credits], ['syntheticCredit', syntheticCredit]);
}

export function writeNotices(outDir, { engine, voiceConfig }) {
  fs.writeFileSync(path.join(outDir, 'american-recordings-license.txt'), BOM +
`Pronunciation recordings
========================

This edition of LanJian (岚笺) carries no human pronunciation recordings. No recording
collection is included, re-encoded or redistributed, and no recording licence applies.
Every pronunciation clip in american.clips is synthetic speech; see
american-synthetic-notice.txt for the engine, the voice and their licences.
human-audio.js (the per-recording attribution list) is therefore empty.
`);
  fs.writeFileSync(path.join(outDir, 'american-recordings-package.xml'),
`<?xml version="1.0" encoding="UTF-8"?>
<!-- This edition carries no human pronunciation recordings: every clip is synthetic
     (see american-synthetic-notice.txt). No recording package is included. -->
<package>
  <id>none</id>
  <recordings>0</recordings>
  <language>eng</language>
  <description>This edition carries no recordings.</description>
</package>
`);
  fs.writeFileSync(path.join(outDir, 'american-synthetic-notice.txt'), syntheticNotice(engine, voiceConfig));
}

// The model card of the voice (from its .onnx.json and the engine record), the note on what the
// product includes, and the model's source address.
export function syntheticNotice(engine, voiceConfig) {
  const lang = voiceConfig.language ?? {};
  const speakers = voiceConfig.num_speakers;
  const rate = voiceConfig.audio?.sample_rate;
  const data = engine.trainingData;
  return `# Model card for ${engine.cardName}

* Voice: ${engine.voice} (${engine.name} text to speech)
* Language: ${lang.code} (${lang.name_english}, ${lang.country_english})
* Speakers: ${speakers} (${speakers === 1 ? 'one speaker' : 'several speakers'})
* Quality: ${voiceConfig.audio?.quality}
* Samplerate: ${rate.toLocaleString('en-US')}Hz
* Licence of the voice: ${engine.voiceLicense}

## Dataset

* Name: ${data.name} (${voiceConfig.dataset})
* URL: ${data.url}
* License: ${data.license}

## Note

This product includes synthesized vocabulary clips generated with ${engine.name} TTS using this
model: one clip for each distinct headword of the word books, in american.clips. The audio was
trimmed of silence, normalised to about -3 dBFS, resampled to 16,000 Hz and encoded to MP3
(MPEG-2 Layer III, mono, 24 kbit/s CBR) with SoX and LAME.

## Source

${voiceAddress(engine)}
`;
}
