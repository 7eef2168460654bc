// Where the voice says a word otherwise than the book writes it: the book's US phonetic (its first
// variant) against the voice's own phonemes (eSpeak NG's `en` code, British rules, as the voice
// was trained on). Both are read into phones of one notation; what differs only in notation or
// between the British code and American speech is equal (tables below); what is left is flagged:
// the main stress on another vowel, or a vowel or consonant that differs.
import { firstVariant } from './phrases.mjs';

// Phones of more than one character, longest first.
const UNITS = ['tʃ', 'dʒ', 'eɪ', 'aɪ', 'aʊ', 'ɔɪ', 'oʊ', 'əʊ', 'ɪə', 'iə', 'eə', 'ɛə', 'ʊə', 'hw'];
// The books' British-style ASCII diphthongs ("'a:kaivz").
const BOOK_UNITS = ['ai', 'au', 'ei', 'əu', 'ɔi'];
const VOICE_ONLY = ['ɪə', 'iə', 'eə', 'ʊə'];
const VOWELS = new Set(['i', 'ɪ', 'eɪ', 'ɛ', 'æ', 'ɑ', 'ʌ', 'ə', 'ɜ', 'oʊ', 'u', 'ʊ', 'aɪ', 'aʊ', 'ɔɪ']);

// Notation: one symbol for each sound, whichever way a source writes it. `book` is true for the
// book's KK-style notation, where a lone e and o are the vowels of "face" and "goat".
function canonical(ph, book) {
  if (book && ph === 'e') return 'eɪ';
  if (book && ph === 'o') return 'oʊ';
  const table = {
    'ᵻ': 'ɪ', 'ɨ': 'ɪ', e: 'ɛ', a: 'æ', 'ɐ': 'ə', 'ɚ': 'ə', 'ɝ': 'ɜ', 'ɒ': 'ɑ', 'ɔ': 'ɑ', o: 'oʊ', 'əʊ': 'oʊ',
    // the British code's centring diphthongs are an American vowel before an r
    'ɪə': 'ɪ', 'iə': 'ɪ', 'eə': 'ɛ', 'ɛə': 'ɛ', 'ʊə': 'ʊ',
    ai: 'aɪ', au: 'aʊ', ei: 'eɪ', 'əu': 'oʊ', 'ɔi': 'ɔɪ',
    'ɹ': 'r', 'ɾ': 't', 'ʔ': 't', g: 'ɡ', 'ɫ': 'l', 'ʍ': 'w', hw: 'w',
  };
  return table[ph] ?? ph;
}

// Phones with their stress (1 main, 2 secondary, 0 none) and, for vowels, whether the British
// code wrote them long (its ɑː is the American æ of "bath" as well as ɑ).
export function phones(ipa, { book = false } = {}) {
  const text = ipa.normalize('NFC').replace(/[()\u0329\u0361\u200b.ʰʲ]/g, '');
  const out = [];
  let stress = 0;
  for (let i = 0; i < text.length;) {
    const c = text[i];
    if (c === 'ˈ' || c === "'") { stress = 1; i++; continue; }
    if (c === 'ˌ' || c === ',') { stress = Math.max(stress, 2); i++; continue; }
    if (/[\sː:\-ˑ]/.test(c)) { if (/[ː:]/.test(c) && out.length) out.at(-1).long = true; i++; continue; }
    const units = book ? [...UNITS.filter((u) => !VOICE_ONLY.includes(u)), ...BOOK_UNITS] : UNITS;
    const unit = units.find((u) => text.startsWith(u, i)) || c;
    i += unit.length;
    const ph = canonical(unit, book);
    const vowel = VOWELS.has(ph);
    out.push({ ph, vowel, stress: vowel ? stress : 0, long: false });
    if (vowel) stress = 0;
  }
  // r after a vowel and before no vowel is not spoken in the British code: dropped on both sides.
  const kept = out.filter((p, i) => !(p.ph === 'r' && i > 0 && out[i - 1].vowel && !(out[i + 1]?.vowel)));
  // The yod the British code keeps after t, d, n, s, z, l, θ before u ("tune"): dropped.
  return kept.filter((p, i) => !(p.ph === 'j' && /^[tdnszlθ]$/.test(kept[i - 1]?.ph || '') && kept[i + 1]?.ph === 'u'));
}

// Two vowels are the same sound, allowing for the notations and the British code: unstressed ɪ,
// i, ə, ʌ, ʊ, ɛ and æ are one reduced vowel ("-ular" is jʊl in the British code, "em-" ɛm), a word's last unstressed i/ɪ is the "happy" vowel, the British
// long ɑː is also the American æ, and ʌ and ə are one vowel.
function sameVowel(b, v, bLast, vLast) {
  if (b.ph === v.ph) return true;
  const pair = new Set([b.ph, v.ph]);
  const reduced = (p) => ['ɪ', 'i', 'ə', 'ʌ', 'ʊ', 'ɛ', 'æ'].includes(p.ph) && p.stress === 0;
  // the books write the vowel of "spoon" as ʊ as often as u
  if (pair.has('u') && pair.has('ʊ')) return true;
  if (reduced(b) && reduced(v)) return true;
  if (pair.has('ʌ') && pair.has('ə')) return true;
  if (bLast && vLast && pair.has('i') && pair.has('ɪ')) return true;
  if (b.ph === 'æ' && v.ph === 'ɑ' && v.long) return true;
  return false;
}

// The alignment of the two phone lists: a schwa may be there on one side only (syllabic l and n,
// optional sounds), and an r after a vowel (the British code's linking r, "hyperactive"
// haɪpəɹˈaktɪv); everything else costs. Returns { cost, pairs: [[bookIndex, voiceIndex]] }.
function align(book, voice) {
  const n = book.length, m = voice.length;
  const cost = Array.from({ length: n + 1 }, () => new Array(m + 1).fill(0));
  const free = (p, list, i) => (p.ph === 'ə' && p.stress === 0) || (p.ph === 'r' && list[i - 1]?.vowel);
  const lastVowel = (list, i) => list[i].vowel && !list.slice(i + 1).some((p) => p.vowel);
  const sub = (i, j) => {
    const b = book[i], v = voice[j];
    if (b.vowel !== v.vowel) return 1;
    if (!b.vowel) return b.ph === v.ph ? 0 : 1;
    return sameVowel(b, v, lastVowel(book, i), lastVowel(voice, j)) ? 0 : 1;
  };
  const gapB = (i) => (free(book[i], book, i) ? 0 : 1), gapV = (j) => (free(voice[j], voice, j) ? 0 : 1);
  for (let i = 1; i <= n; i++) cost[i][0] = cost[i - 1][0] + gapB(i - 1);
  for (let j = 1; j <= m; j++) cost[0][j] = cost[0][j - 1] + gapV(j - 1);
  for (let i = 1; i <= n; i++) {
    for (let j = 1; j <= m; j++) {
      cost[i][j] = Math.min(cost[i - 1][j - 1] + sub(i - 1, j - 1), cost[i - 1][j] + gapB(i - 1), cost[i][j - 1] + gapV(j - 1));
    }
  }
  const pairs = [];
  for (let i = n, j = m; i > 0 && j > 0;) {
    if (cost[i][j] === cost[i - 1][j - 1] + sub(i - 1, j - 1)) { pairs.unshift([i - 1, j - 1]); i--; j--; }
    else if (cost[i][j] === cost[i - 1][j] + gapB(i - 1)) i--;
    else j--;
  }
  return { cost: cost[n][m], pairs };
}

// The book's phonetic against the voice's phonemes: { flagged, stress, segments } where stress
// says the main stress falls on another vowel and segments counts the sounds that differ.
export function compare(bookPhonetic, voicePhonemes) {
  const book = phones(firstVariant(bookPhonetic), { book: true });
  const voice = phones(voicePhonemes);
  const { cost, pairs } = align(book, voice);
  let stress = false;
  // Stress is compared where the book marks it on a word of more than one vowel: the voice's main
  // stress must fall on a vowel the book marks main (some books mark every stress so, "'ɛnɪ'wʌn";
  // the voice too marks some words twice). A voice with no main stress (a weak form) is not judged.
  const mains = (list) => list.map((p, i) => (p.vowel && p.stress === 1 ? i : -1)).filter((i) => i >= 0);
  const bMain = mains(book), vMain = mains(voice);
  if (bMain.length && vMain.length && book.filter((p) => p.vowel).length > 1) {
    stress = !pairs.some(([b, v]) => bMain.includes(b) && vMain.includes(v));
  }
  return { flagged: stress || cost > 0, stress, segments: cost };
}
