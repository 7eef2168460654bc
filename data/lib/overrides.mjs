// Where the voice misreads the book, the book wins: a lower-case single-word headword whose
// phonetic (the one the page shows) the voice contradicts (lib/misreads.mjs) is spoken from that
// phonetic written in the voice's own eSpeak `en` code, given to Piper as a `[[ … ]]` block.
// Everything here follows from the word books and the voice's phonemiser, so a build computes the
// same overrides every time; an override changes the spoken text and so the clip's cache key,
// while every other word keeps its text, key and bytes.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { run } from './run.mjs';
import { speechText } from './speech.mjs';
import { firstVariant } from './phrases.mjs';
import { compare, bookPhonemes, phones, syllables } from './misreads.mjs';

const VOICE_TOOL = path.join(path.dirname(fileURLToPath(import.meta.url)), 'piper_voice.py');

// The kinds of disagreement, each kept where the paired intelligibility gauge on the flagged words
// (bench/data/overrides.mjs) heard the book's reading no worse than the voice's: book minus text,
// forgiving, on Whisper-small and wav2vec2, first on the tuning half (276 words), then on the
// held-back half (200 words):
//   stress    the main stress on another syllable (with or without one or two sounds): conduct,
//             permit, record, persnickety. Tuning 0.0 ± 5.8 and −5.0 ± 6.5 points, held back
//             +10.6 ± 5.5 and +4.3 ± 8.0: kept.
//   voicing   one consonant that differs in voicing alone: the heteronyms close, use, excuse.
//             Both readings are the same word to a recogniser, which cannot tell them apart; kept
//             (no gauge figure of its own; its words were part of "sounds" in both halves).
//   sounds    one or two other sounds: anyone, investigative, exemplar. Tuning +13.3 ± 7.7 and
//             0.0 ± 5.8, held back −6.8 ± 5.1 and −15.0 ± 4.5: not kept.
//   many      three sounds or more, mostly another variant (garage ɡəˈrɑʒ). Tuning 0.0 ± 6.9 and
//             0.0 ± 8.9, held back −42.9 ± 20.2 and −28.6 ± 18.4 (7 words): not kept.
//   fewer     the book has fewer syllables: mostly the phonetic of another form ("approaching"
//             /ə'protʃ/, "inverted" /ɪn'vɝt/). Tuning −21.7 ± 7.2 and −16.7 ± 7.9: not kept.
//   more      the book has more syllables: passe, cabinetmaker, but also letters for a word
//             ("sos"). Tuning −5.0 ± 7.3 and −10.0 ± 7.0: not kept.
export const KEEP_CLASSES = { stress: true, voicing: true, sounds: false, many: false, fewer: false, more: false };

// What the comparator cannot tell, reviewed: the books give these words another word's phonetic
// (the letters of A.D. and I.T. for "ad" and "it") or two variants run together ("as" æzˌəz,
// "an" ənˌæn), or leave out a sound ("wow" wou, "ugh" ɜ). They are spoken as the voice says them.
export const REVIEWED = new Set(['ad', 'an', 'as', 'it', 'ugh', 'wow']);

// Headwords the comparator judges: lower-case single words spoken as written (not "a", said as
// the letter's name).
export const judged = (headword) => /^[a-z][a-z'-]*$/.test(headword) && speechText(headword) === headword;

// The phonetic the page shows for each judged headword: the first variant of its entries'
// phonetics; where books show different ones, the one most entries show (ties: the lowest book id).
export function shownPhonetics(books) {
  const counts = new Map();
  for (const book of books) {
    for (const [w, p] of book) {
      if (!judged(w) || !p || !firstVariant(p)) continue;
      if (!counts.has(w)) counts.set(w, new Map());
      const m = counts.get(w);
      m.set(p, (m.get(p) || 0) + 1);
    }
  }
  const shown = new Map();
  for (const [w, m] of counts) {
    let best = null;
    for (const [p, n] of m) if (!best || n > best[1]) best = [p, n];
    shown.set(w, best[0]);
  }
  return shown;
}

// Consonants that differ in voicing alone: the heteronyms' difference ("close" kloz, "use" juz).
const VOICING = new Set(['s z', 'f v', 'θ ð', 'ʃ ʒ', 'tʃ dʒ'].flatMap((p) => [p, p.split(' ').reverse().join(' ')]));

export function disagreement(book, voice, r = compare(book, voice)) {
  if (!r.stress && r.differing.length === 1 && r.differing[0].every(Boolean) && VOICING.has(r.differing[0].join(' '))) return 'voicing';
  const sb = syllables(firstVariant(book), { book: true }), sv = syllables(voice);
  if (sb < sv) return 'fewer';
  if (sb > sv) return 'more';
  if (r.segments >= 3) return 'many';
  return r.stress ? 'stress' : 'sounds';
}

// One word's decision: { flagged, kind, phonemes (the override, or null), reason (why none) }.
// symbols: the phoneme symbols the voice knows (its phoneme_id_map).
export function decide(word, book, voice, { symbols, keep = KEEP_CLASSES } = {}) {
  const r = compare(book, voice);
  if (!r.flagged) return { flagged: false, phonemes: null };
  const kind = disagreement(book, voice, r);
  const out = { flagged: true, kind, stress: r.stress, segments: r.segments, phonemes: null };
  if (REVIEWED.has(word)) return { ...out, reason: 'reviewed' };
  // A word of one syllable whose only vowel the book writes as a schwa is its weak form ("for"
  // fɚ, "should" ʃəd); said alone, a word takes its strong form, as the voice says it.
  const vowels = phones(firstVariant(book), { book: true }).filter((p) => p.vowel);
  if (vowels.length === 1 && vowels[0].ph === 'ə') return { ...out, reason: 'weak form' };
  const phonemes = bookPhonemes(book, voice);
  if (!phonemes || compare(book, phonemes).flagged) return { ...out, reason: 'disagrees' };
  if (symbols && [...phonemes].some((c) => !symbols.has(c))) return { ...out, reason: 'symbol' };
  if (!keep[kind]) return { ...out, candidate: phonemes, reason: kind };
  return { ...out, phonemes };
}

// The voice's own phonemes of texts (piper_voice.py phonemes, the voice's eSpeak NG voice).
export async function voicePhonemes(python, voice, texts) {
  return JSON.parse((await run(python, [VOICE_TOOL, 'phonemes', voice.configFile], JSON.stringify(texts))).toString());
}

// The text each headword is spoken from, and the decisions: { textOf, decisions: Map headword ->
// decision (judged headwords with a phonetic) }. books: the word books (words.js's `books`), or
// none for no overrides; phonemize(texts): the voice's phonemes of each text (voicePhonemes);
// symbols: the phoneme symbols the voice knows.
export async function spokenTexts(headwords, books, phonemize, { symbols, keep } = {}) {
  const textOf = new Map(headwords.map((w) => [w, speechText(w)]));
  const decisions = new Map();
  if (!books) return { textOf, decisions };
  const shown = shownPhonetics(books);
  const words = headwords.filter((w) => shown.has(w));
  const said = await phonemize(words.map((w) => textOf.get(w)));
  words.forEach((w, i) => {
    const d = { book: shown.get(w), voice: said[i], ...decide(w, shown.get(w), said[i], { symbols, keep }) };
    decisions.set(w, d);
    if (d.phonemes) textOf.set(w, `[[${d.phonemes}]]`);
  });
  return { textOf, decisions };
}

// The build's lines on the decisions: how many flagged, overridden and kept, and why, with examples.
export function overridesReport(decisions, examples = ['conduct', 'permit', 'close', 'record', 'anyone', 'investigative']) {
  const all = [...decisions.values()];
  const flagged = all.filter((d) => d.flagged), overridden = flagged.filter((d) => d.phonemes);
  const why = new Map();
  for (const d of flagged) if (!d.phonemes) why.set(d.reason, (why.get(d.reason) || 0) + 1);
  const lines = [`${all.length} words judged against the book's phonetic: ${flagged.length} flagged, ` +
    `${overridden.length} spoken from the book's phonetic, ${flagged.length - overridden.length} kept as the voice says them` +
    (why.size ? ` (${[...why].sort((a, b) => b[1] - a[1]).map(([k, n]) => `${k} ${n}`).join(', ')})` : '')];
  const shown = examples.filter((w) => decisions.get(w)?.flagged)
    .map((w) => { const d = decisions.get(w); return `${w} /${firstVariant(d.book)}/ ${d.voice} -> ${d.phonemes || `kept (${d.reason})`}`; });
  if (shown.length) lines.push(`for example ${shown.join('; ')}`);
  return lines;
}
