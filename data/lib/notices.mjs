// The three audio notices of the web content set. This edition has no human recordings, so the
// recording notices say so rather than describe a collection it does not ship.
import fs from 'node:fs';
import path from 'node:path';
import { dataScript } from './script.mjs';

const BOM = '\ufeff';

// human-audio.js: the recording credits, then the credits line of every synthetic clip.
export function humanAudioScript(credits, syntheticCredit) {
  return dataScript(['humanAudioCredits', credits], ['syntheticCredit', syntheticCredit]);
}

export function writeNotices(outDir, { engine, engineVersion }) {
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
  fs.writeFileSync(path.join(outDir, 'american-synthetic-notice.txt'),
`Synthetic pronunciation clips
=============================

Every clip in american.clips (one per distinct headword of the word books) was synthesized
with the ${engine.name} speech synthesis engine (${engineVersion}, Carnegie Mellon University,
http://cmuflite.org) using its US English voice "${engine.voice}" (cmu_us_rms, one male speaker of
American English, built from the CMU ARCTIC speech databases; 16,000 Hz). The audio was then
trimmed of silence, normalised to about -3 dBFS and encoded to MP3 (MPEG-2 Layer III, mono,
24 kbit/s CBR, 16,000 Hz) with SoX and LAME.

Licence of Flite and its voices (including rms):

  Copyright (c) 1999-2001 by Language Technologies Institute, Carnegie Mellon University.
  All Rights Reserved.

  Permission is hereby granted, free of charge, to use and distribute this software and its
  documentation without restriction, including without limitation the rights to use, copy,
  modify, merge, publish, distribute, sublicense, and/or sell copies of this work, and to
  permit persons to whom this work is furnished to do so, subject to the following conditions:
   1. The code must retain the above copyright notice, this list of conditions and the
      following disclaimer.
   2. Any modifications must be clearly marked as such.
   3. Original authors' names are not deleted.
   4. The authors' names are not used to endorse or promote products derived from this
      software without specific prior written permission.

  CARNEGIE MELLON UNIVERSITY AND THE CONTRIBUTORS TO THIS WORK DISCLAIM ALL WARRANTIES WITH
  REGARD TO THIS SOFTWARE, INCLUDING ALL IMPLIED WARRANTIES OF MERCHANTABILITY AND FITNESS, IN
  NO EVENT SHALL CARNEGIE MELLON UNIVERSITY NOR THE CONTRIBUTORS BE LIABLE FOR ANY SPECIAL,
  INDIRECT OR CONSEQUENTIAL DAMAGES OR ANY DAMAGES WHATSOEVER RESULTING FROM LOSS OF USE, DATA
  OR PROFITS, WHETHER IN AN ACTION OF CONTRACT, NEGLIGENCE OR OTHER TORTIOUS ACTION, ARISING OUT
  OF OR IN CONNECTION WITH THE USE OR PERFORMANCE OF THIS SOFTWARE.

The CMU ARCTIC databases from which the rms voice was built are distributed by Carnegie
Mellon University under the same free, attribution-preserving terms.

This product includes synthesized vocabulary clips generated with Flite using the rms voice.
`);
}
