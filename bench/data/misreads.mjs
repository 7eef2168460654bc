// Where the voice misreads the book: every single-word headword's phonetic as the page shows it
// (its first variant) against the phonemes the voice speaks for the word's speech text (the voice's
// own phonemiser, eSpeak NG `en`), compared by data/lib/misreads.mjs. Prints how many words are
// flagged, for the main stress and for the sounds, a seeded sample of them, and some telling words.
//
//   node bench/data/misreads.mjs <content-dir> [--python .venv/bin/python] [--voice <folder>] [--show 40]
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';
import { run } from '../../data/lib/run.mjs';
import { speechText } from '../../data/lib/speech.mjs';
import { loadVoice } from '../../data/lib/voice.mjs';
import { compare } from '../../data/lib/misreads.mjs';
import { rng, shuffle } from './sample.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const dir = args[0];
const opt = (name, def) => { const i = args.indexOf(`--${name}`); return i > 0 ? args[i + 1] : def; };
const python = opt('python', path.join(here, '..', '..', '.venv', 'bin', 'python'));
const SHOW = Number(opt('show', 40));
if (!dir) { console.error('usage: node misreads.mjs <content-dir> [--python P] [--voice DIR] [--show N]'); process.exit(2); }

const books = vm.runInNewContext(`${fs.readFileSync(path.join(dir, 'words.js'), 'utf8')}\nbooks;`);
const shown = new Map();
for (const b of books) for (const [w, p] of b) if (/^[a-z][a-z'-]*$/.test(w) && p && !shown.has(w)) shown.set(w, p);
const words = [...shown.keys()];
const voice = await loadVoice(python, opt('voice'));
const said = JSON.parse((await run(python, [path.join(here, '..', '..', 'data', 'lib', 'piper_voice.py'), 'phonemes', voice.configFile],
  JSON.stringify(words.map(speechText)))).toString());

const results = words.map((w, i) => ({ w, book: shown.get(w), voice: said[i], ...compare(shown.get(w), said[i]) }));
const flagged = results.filter((r) => r.flagged);
const pct = (n) => `${(100 * n / results.length).toFixed(1)} %`;
console.log(`[misreads] ${results.length} lower-case single-word headwords with a phonetic: ${flagged.length} flagged (${pct(flagged.length)}), ` +
  `${results.filter((r) => r.stress).length} for the main stress (${pct(results.filter((r) => r.stress).length)}), ` +
  `${results.filter((r) => r.segments > 0).length} for sounds`);
const bySegments = [1, 2, 3].map((k) => results.filter((r) => (k < 3 ? r.segments === k : r.segments >= k)).length);
console.log(`[misreads] sounds differing: 1 in ${bySegments[0]} words, 2 in ${bySegments[1]}, 3 or more in ${bySegments[2]}`);
const line = (r) => `${r.w} /${r.book}/ voice ${r.voice}${r.stress ? ' [stress]' : ''}${r.segments ? ` [${r.segments} sounds]` : ''}`;
console.log('[misreads] telling words:');
for (const w of ['passe', 'investigative', 'persnickety', 'exemplar', 'anyone', 'figurehead', 'conduct', 'permit', 'close', 'little', 'bird', 'tune', 'happy', 'bath']) {
  const r = results.find((x) => x.w === w);
  if (r) console.log(`  ${r.flagged ? 'FLAG' : 'ok  '} ${line(r)}`);
}
console.log(`[misreads] ${SHOW} flagged words (seed 1):`);
for (const r of shuffle(flagged, rng(1)).slice(0, SHOW)) console.log(`  ${line(r)}`);
