// Where the voice says a word otherwise than the book writes it: the book's US phonetic (its first
// variant) against the voice's own phonemes (eSpeak NG's `en` code, British rules, as the voice
// was trained on). Both are read into phones of one notation; what differs only in notation or
// between the British code and American speech is equal (tables below); what is left is flagged:
// the main stress on another vowel, or a vowel or consonant that differs. For a flagged word,
// bookPhonemes writes the book's phonetic in the voice's own code: the voice's phonemes with only
// what the comparator flagged changed, so that everything else stays as the voice was trained.
import { firstVariant } from './phrases.mjs';

// Phones of more than one character, longest first.
const UNITS = ['tʃ', 'dʒ', 'eɪ', 'aɪ', 'aʊ', 'ɔɪ', 'oʊ', 'əʊ', 'ɪə', 'iə', 'eə', 'ɛə', 'ʊə', 'hw'];
// The books' British-style ASCII diphthongs ("'a:kaivz").
const BOOK_UNITS = ['ai', 'au', 'ei', 'əu', 'ɔi'];
const VOICE_ONLY = ['ɪə', 'iə', 'eə', 'ʊə'];
// 'e?' is a book's lone e where its notation does not say which vowel it is (below).
const VOWELS = new Set(['i', 'ɪ', 'eɪ', 'ɛ', 'e?', 'æ', 'ɑ', 'ʌ', 'ə', 'ɜ', 'oʊ', 'u', 'ʊ', 'aɪ', 'aʊ', 'ɔɪ']);
// Marks the voice's code puts after a phone; they belong to it and do not change what it is.
const VOICE_MARKS = /[ʰʲ\u0329\u0361\u0303]/;

// A book's lone e: KK notation writes the vowel of "face" so and that of "dress" as ɛ, the
// British-style IPA of other sources writes "face" eɪ and "dress" e. A phonetic with ɛ is KK, one
// with eɪ/ei is IPA; one with neither ("ˈsevrəl", "ples") cannot tell and is read as either.
function loneE(text) {
  if (/ɛ/.test(text)) return 'eɪ';
  if (/e[ɪi]/.test(text)) return 'ɛ';
  return 'e?';
}

// Notation: one symbol for each sound, whichever way a source writes it. `book` is true for the
// book's KK-style notation, where a lone o is the vowel of "goat" (and a lone e as loneE says) and
// y is the consonant of "yes".
function canonical(ph, book, e) {
  if (book && ph === 'e') return e;
  if (book && ph === 'o') return 'oʊ';
  if (book && ph === 'y') return 'j';
  const table = {
    'ᵻ': 'ɪ', 'ɨ': 'ɪ', e: 'ɛ', a: 'æ', 'ɐ': 'ə', 'ɚ': 'ə', 'ɝ': 'ɜ', 'ɒ': 'ɑ', 'ɔ': 'ɑ', o: 'oʊ', 'əʊ': 'oʊ',
    // the British code's centring diphthongs are an American vowel before an r
    'ɪə': 'ɪ', 'iə': 'ɪ', 'eə': 'ɛ', 'ɛə': 'ɛ', 'ʊə': 'ʊ',
    ai: 'aɪ', au: 'aʊ', ei: 'eɪ', 'əu': 'oʊ', 'ɔi': 'ɔɪ',
    'ɹ': 'r', 'ɾ': 't', 'ʔ': 't', g: 'ɡ', 'ɫ': 'l', 'ʍ': 'w', hw: 'w',
  };
  return table[ph] ?? ph;
}

// Every phone as written, with its stress (1 main, 2 secondary, 0 none), for vowels whether the
// source wrote them long (the British code's ɑː is the American æ of "bath" as well as ɑ), its
// text (`raw`, length and other marks included) and whether the comparison hears it (`kept`).
function tokens(ipa, book) {
  const text = book ? ipa.normalize('NFC').replace(/[()\u0329\u0361\u200b.ʰʲ]/g, '') : ipa.normalize('NFC');
  const e = book ? loneE(text) : null;
  const units = book ? [...UNITS.filter((u) => !VOICE_ONLY.includes(u)), ...BOOK_UNITS] : UNITS;
  const out = [];
  let stress = 0;
  for (let i = 0; i < text.length;) {
    const c = text[i];
    if (c === 'ˈ' || c === "'") { stress = 1; i++; continue; }
    if (c === 'ˌ' || c === ',') { stress = Math.max(stress, 2); i++; continue; }
    if (/[ː:]/.test(c)) {
      const last = out.at(-1);
      if (last) { last.long = true; last.raw += 'ː'; }
      // the older British notation's long schwa is the vowel of "nurse" ("dearth" də:θ)
      if (book && last?.ph === 'ə') last.ph = 'ɜ';
      i++; continue;
    }
    if (!book && VOICE_MARKS.test(c)) { if (out.length) out.at(-1).raw += c; i++; continue; }
    if (/[\s\-ˑ().\u200b]/.test(c)) { i++; continue; }
    const unit = units.find((u) => text.startsWith(u, i)) || c;
    i += unit.length;
    const ph = canonical(unit, book, e);
    const vowel = VOWELS.has(ph);
    out.push({ ph, vowel, stress: vowel ? stress : 0, long: false, raw: unit, kept: true });
    if (vowel) stress = 0;
  }
  // r after a vowel and before no vowel is not spoken in the British code: dropped on both sides.
  const heard = (list) => list.filter((p) => p.kept);
  let list = heard(out);
  list.forEach((p, i) => { if (p.ph === 'r' && i > 0 && list[i - 1].vowel && !(list[i + 1]?.vowel)) p.kept = false; });
  // The yod the British code keeps after t, d, n, s, z, l, θ before a stressed u ("tune"):
  // dropped. Before an unstressed one both keep it ("soluble" ˈsɑljəbl, sˈɒljuːbəl).
  list = heard(out);
  list.forEach((p, i) => {
    if (p.ph === 'j' && /^[tdnszlθ]$/.test(list[i - 1]?.ph || '') && list[i + 1]?.ph === 'u' && list[i + 1].stress) p.kept = false;
  });
  // A vowel before a dropped r is the British code's r-less vowel of that r ("ɪr" is its ɪə).
  out.forEach((p, i) => { if (p.vowel && out[i + 1]?.ph === 'r' && !out[i + 1].kept) p.beforeR = true; });
  return out;
}

// The phones the comparison hears.
export function phones(ipa, { book = false } = {}) {
  return tokens(ipa, book).filter((p) => p.kept);
}

// Two vowels are the same sound, allowing for the notations and the British code: unstressed ɪ,
// i, ə, ʌ, ʊ, u, ɛ and æ are one reduced vowel ("-ular" is jʊl in the British code, "em-" ɛm), a word's last unstressed i/ɪ is the "happy" vowel, the British
// long ɑː is also the American æ, and ʌ and ə are one vowel.
function sameVowel(b, v, bLast, vLast) {
  if (b.ph === v.ph) return true;
  // the British code's ɪə and ʊə are also the American i or u before a schwa ("idea" aɪdˈɪə)
  if (['ɪə', 'iə'].includes(v.raw.replace('ː', '')) && ['i', 'ɪ'].includes(b.ph)) return true;
  if (v.raw.startsWith('ʊə') && ['u', 'ʊ'].includes(b.ph)) return true;
  const pair = new Set([b.ph, v.ph]);
  const reduced = (p) => ['ɪ', 'i', 'ə', 'ʌ', 'ʊ', 'u', 'ɛ', 'e?', 'æ'].includes(p.ph) && p.stress === 0;
  // a lone e of a notation that does not say which is either
  if (pair.has('e?') && (pair.has('ɛ') || pair.has('eɪ'))) return true;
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
// haɪpəɹˈaktɪv); everything else costs. Returns { cost, ops: [{ b, v, cost }] } in order, b or v
// null where a phone has no partner.
function align(book, voice) {
  const n = book.length, m = voice.length;
  const cost = Array.from({ length: n + 1 }, () => new Array(m + 1).fill(0));
  const free = (p, list, i) => (p.ph === 'ə' && p.stress === 0) || (p.ph === 'r' && list[i - 1]?.vowel);
  const lastVowel = (list, i) => list[i].vowel && !list.slice(i + 1).some((p) => p.vowel);
  // a yod before an unstressed vowel is the unstressed i of the British code's "-ion", "-ious"
  // ("million" mˈɪliən), and the other way round
  const glide = (p, q) => p.ph === 'j' && q.vowel && q.stress === 0 && ['i', 'ɪ'].includes(q.ph);
  const sub = (i, j) => {
    const b = book[i], v = voice[j];
    if (glide(b, v) || glide(v, b)) return 0;
    if (b.vowel !== v.vowel) return 1;
    // n is ŋ before k and ɡ ("inquire" ɪŋkwˈaɪə)
    if (b.ph === 'n' && v.ph === 'ŋ' && ['k', 'ɡ'].includes(voice[j + 1]?.ph)) return 0;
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
  const ops = [];
  let i = n, j = m;
  while (i > 0 || j > 0) {
    if (i > 0 && j > 0 && cost[i][j] === cost[i - 1][j - 1] + sub(i - 1, j - 1)) { ops.unshift({ b: i - 1, v: j - 1, cost: sub(i - 1, j - 1) }); i--; j--; }
    else if (i > 0 && cost[i][j] === cost[i - 1][j] + gapB(i - 1)) { ops.unshift({ b: i - 1, v: null, cost: gapB(i - 1) }); i--; }
    else { ops.unshift({ b: null, v: j - 1, cost: gapV(j - 1) }); j--; }
  }
  return { cost: cost[n][m], ops };
}

// Stress is compared where the book marks it on a word of more than one vowel: the voice's main
// stress must fall on a vowel the book marks main (some books mark every stress so, "'ɛnɪ'wʌn";
// the voice too marks some words twice). A voice with no main stress (a weak form) is not judged.
function stressDiffers(book, voice, ops) {
  const mains = (list) => list.map((p, i) => (p.vowel && p.stress === 1 ? i : -1)).filter((i) => i >= 0);
  const bMain = mains(book), vMain = mains(voice);
  if (!bMain.length || !vMain.length || book.filter((p) => p.vowel).length <= 1) return false;
  return !ops.some(({ b, v }) => b !== null && v !== null && bMain.includes(b) && vMain.includes(v));
}

function read(bookPhonetic, voicePhonemes) {
  const bookAll = tokens(firstVariant(bookPhonetic), true), voiceAll = tokens(voicePhonemes, false);
  const book = bookAll.filter((p) => p.kept), voice = voiceAll.filter((p) => p.kept);
  return { book, voice, voiceAll, ...align(book, voice) };
}

// The book's phonetic against the voice's phonemes: { flagged, stress, segments, differing } where
// stress says the main stress falls on another vowel, segments counts the sounds that differ and
// differing lists them.
export function compare(bookPhonetic, voicePhonemes) {
  const { book, voice, cost, ops } = read(bookPhonetic, voicePhonemes);
  const stress = stressDiffers(book, voice, ops);
  // the sounds that differ, [book's, voice's] (null where one side has none)
  const differing = ops.filter((o) => o.cost).map(({ b, v }) => [b === null ? null : book[b].ph, v === null ? null : voice[v].ph]);
  return { flagged: stress || cost > 0, stress, segments: cost, differing };
}

// Syllables of a phonetic: its vowels, and for the book also its syllabic l, n and m (a consonant
// before them, no vowel after: "'lɪtl").
export function syllables(ipa, { book = false } = {}) {
  const list = phones(ipa, { book });
  return list.filter((p, i) => p.vowel ||
    (book && /^[lnm]$/.test(p.ph) && i > 0 && !list[i - 1].vowel && !list[i + 1]?.vowel)).length;
}

// A book's phone in the voice's code (eSpeak NG `en`): its British vowels where they are the same
// sound, the American vowel where the British code has none.
function inVoiceCode(p, last) {
  if (!p.vowel) return { r: 'ɹ', ɡ: 'ɡ', t: 't', w: 'w', l: 'l' }[p.ph] ?? p.raw;
  if (p.beforeR) {
    const rless = { ɪ: 'ɪə', i: 'ɪə', ɛ: 'eə', 'e?': 'eə', eɪ: 'eə', ʊ: 'ʊə', u: 'ʊə', ɑ: p.raw === 'ɔ' || p.raw === 'o' ? 'ɔː' : 'ɑː',
      oʊ: 'ɔː', ɜ: 'ɜː', ə: 'ə', ʌ: 'ɜː', aɪ: 'aɪə', aʊ: 'aʊə' }[p.ph];
    if (rless) return rless;
  }
  if (p.ph === 'i') return p.stress || p.long || !last ? 'iː' : 'i';
  if (p.ph === 'ɑ') return p.raw === 'ɔ' ? 'ɔː' : p.raw === 'ɒ' ? 'ɒ' : 'ɑː';
  return { 'e?': 'ɛ', æ: 'a', ɜ: 'ɜː', oʊ: 'əʊ', u: 'uː' }[p.ph] ?? p.ph;
}

// The book's phonetic written in the voice's code, or null when the comparator finds nothing to
// change. Phones the comparator holds equal keep the voice's own symbols; a phone that differs is
// the book's; a phone the book has and the voice lacks is added, one the voice adds is dropped
// (but for a schwa or an r, which either side may lack). Where the main stress differs, the
// stresses are the book's (its first main stress main, any other secondary); otherwise the voice's.
export function bookPhonemes(bookPhonetic, voicePhonemes) {
  const { book, voice, voiceAll, cost, ops } = read(bookPhonetic, voicePhonemes);
  const stress = stressDiffers(book, voice, ops);
  if (!stress && !cost) return null;
  const firstMain = book.findIndex((p) => p.vowel && p.stress === 1);
  const bookStress = (b) => (b === firstMain ? 1 : book[b].stress ? 2 : 0);
  const lastVowel = book.findLastIndex((p) => p.vowel);
  const out = [];
  let at = 0;
  const upTo = (p) => { while (voiceAll[at] !== p) out.push({ ...voiceAll[at++] }); at++; };
  for (const { b, v, cost: c } of ops) {
    if (v !== null) upTo(voice[v]);
    const fromBook = b !== null && { ...book[b], raw: inVoiceCode(book[b], b === lastVowel), book: b };
    if (b !== null && v !== null) {
      out.push(c ? { ...fromBook, stress: (voice[v].vowel && voice[v].stress) || (book[b].stress ? 2 : 0) } : { ...voice[v], book: b });
    } else if (v !== null) {
      if (!c) out.push({ ...voice[v] });
    } else if (c) {
      out.push({ ...fromBook, stress: book[b].stress ? 2 : 0 });
    }
  }
  while (at < voiceAll.length) out.push({ ...voiceAll[at++] });
  if (stress) for (const p of out) if (p.vowel) p.stress = p.book === undefined ? 0 : bookStress(p.book);
  return out.map((p) => (p.vowel ? ['', 'ˈ', 'ˌ'][p.stress] : '') + p.raw).join('');
}
