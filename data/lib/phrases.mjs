// Phonetics of phrases composed from their words: every word's first US variant as the books
// give it, stress marks kept per word, words joined by a space. A phrase with a word that has no
// phonetic anywhere in the books gets none.

// The first variant of a phonetic, without the labels the sources put in brackets ("(for v.)",
// "(also)", "(canadian)"); brackets of optional sounds ("'æn(ə)laɪz") stay. Of "英 [...] 美 [...]"
// the American one.
export function firstVariant(phonetic) {
  const us = phonetic.match(/美\s*\[([^\]]*)\]/);
  const text = us ? us[1] : phonetic;
  for (const variant of text.split(';')) {
    const v = variant.replace(/\([^()]*(?:[\s.,]|[a-z]{4})[^()]*\)/g, ' ').replace(/[英美]\s*/g, '')
      .replace(/\s+/g, ' ').trim();
    if (v) return v;
  }
  return '';
}

// The words a phrase is said with: glosses ("(= …)", "[…]") dropped, optional parts ("(be)")
// spoken, "sb"/"sth" as the words they stand for, alternatives ("on/upon") joined by "or".
export function phraseWords(headword) {
  return headword.normalize('NFKC').replace(/[’‘`´]/g, "'")
    .replace(/\(\s*(=|BrE\b|AmE\b)[^)]*\)/g, ' ').replace(/\[[^\]]*\]/g, ' ')
    .replace(/\s*\/\s*/g, ' or ')
    .replace(/\b(sb|sth)\./g, '$1 ').replace(/ +(?='s\b)/g, '')
    .replace(/[()⋯…,!?"]|\.{2,}/g, ' ')
    .split(/\s+/)
    .map((w) => w.replace(/^[^\p{L}\d']+|[^\p{L}\d']+$/gu, '').replace(/^'+|'+$/g, ''))
    .filter(Boolean)
    .map((w) => w.replace(/^sb(?=$|')/, 'somebody').replace(/^sth(?=$|')/, 'something'));
}

const VOICELESS_END = /[ptkfθ]$/;
const SIBILANT_END = /(?:s|z|ʃ|ʒ|tʃ|dʒ)$/;

// One word's phonetic: the word as written, else in lower case; a possessive "'s" after a word
// that has one is said as English says it (s after a voiceless sound, ɪz after a hiss, else z).
function wordPhonetic(word, phoneticOf) {
  for (const w of [word, word.toLowerCase()]) {
    const p = phoneticOf(w);
    if (p) return firstVariant(p);
  }
  const base = word.match(/^(.+)'s$/i);
  if (base) {
    const p = wordPhonetic(base[1], phoneticOf);
    if (p) {
      const bare = p.replace(/[ˈˌ'()]/g, '');
      return p + (SIBILANT_END.test(bare) ? 'ɪz' : VOICELESS_END.test(bare) ? 's' : 'z');
    }
  }
  return '';
}

// The phonetic of a phrase, or '' with the words that have none: { phonetic, missing }.
// phoneticOf(word) gives a headword's phonetic in the books, or a falsy value.
export function phrasePhonetic(headword, phoneticOf) {
  const words = phraseWords(headword);
  const parts = words.map((w) => wordPhonetic(w, phoneticOf));
  const missing = words.filter((w, i) => !parts[i]);
  return { phonetic: words.length && !missing.length ? parts.join(' ') : '', missing };
}
