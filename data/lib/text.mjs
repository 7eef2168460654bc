// Headword and phonetic clean-up, and machine transcriptions (CMU ARPAbet, espeak-ng IPA).

const CJK = /[\u3400-\u9fff\uf900-\ufaff]/;

// Trimmed, every run of white space one plain space.
export function cleanHeadword(word) {
  return String(word ?? '').replace(/[\s\u00a0\u3000]+/g, ' ').trim();
}

// A row is a headword unless it is empty, a meaning line (Chinese text in the headword field)
// or a digit typo in place of a letter ("2ussian"); "in the 1860s" stays.
export function isHeadword(word) {
  if (!word || !/[A-Za-z]/.test(word)) return false;
  if (CJK.test(word)) return false;
  if (/(^|[\s(])\d[a-z]{3,}/.test(word)) return false;
  // A lone one-letter part-of-speech tag ("a.") is the tail of the previous row's meanings.
  if (/^[anv]\.$/.test(word)) return false;
  return true;
}

// Phonetics keep the source's notation (apostrophe or ˈ for stress, labels, variants) but lose the
// wrapping slashes or brackets, invisible and look-alike characters, and use "; " between variants
// and ˌ for secondary stress, which the sources write as a comma. Only commas outside round
// brackets are read: inside they belong to labels ("(for v.,)", "(also, as before 'to')").
export function cleanPhonetic(text) {
  let p = String(text ?? '')
    .replace(/[\u200b\u200c\u200d\ufeff]/g, '')
    .replace(/\u04d9/g, 'ə').replace(/\u03b5/g, 'ɛ')
    .replace(/；/g, ';')
    .replace(/[\s\u00a0]+/g, ' ').trim();
  const wrapped = p.match(/^\/(.*)\/$/) || p.match(/^\[([^\[\]]*)\]$/);
  if (wrapped) p = wrapped[1].trim();
  p = p.split(/(\([^()]*\))/).map((part, i) => (i % 2 ? part : transcription(part))).join('');
  return p.replace(/;\s*;/g, ';').replace(/\s+/g, ' ').replace(/^[;\s]+|[;\s]+$/g, '');
}

// A stretch of transcription outside labels: commas become variant separators or stress marks,
// and a stress mark cut off from its syllable by a space ("ˌ ivəˈluʃən") rejoins it.
function transcription(t) {
  return t.replace(/\s*;\s*/g, '; ')
    .replace(/\s*,\s*(?=[\s\-ˈ'(])/g, '; ')
    .replace(/,\s+/g, '; ')
    .replace(/,(?=\p{L})/gu, 'ˌ')
    .replace(/([ˈˌ]) +(?=\p{L})/gu, '$1');
}

// --- ARPAbet to IPA ---------------------------------------------------------------------------
const VOWELS = {
  AA: 'ɑ', AE: 'æ', AO: 'ɔ', AW: 'aʊ', AY: 'aɪ', EH: 'ɛ', EY: 'eɪ', IH: 'ɪ', IY: 'i',
  OW: 'oʊ', OY: 'ɔɪ', UH: 'ʊ', UW: 'u',
};
const CONSONANTS = {
  B: 'b', CH: 'tʃ', D: 'd', DH: 'ð', F: 'f', G: 'ɡ', HH: 'h', JH: 'dʒ', K: 'k', L: 'l', M: 'm',
  N: 'n', NG: 'ŋ', P: 'p', R: 'r', S: 's', SH: 'ʃ', T: 't', TH: 'θ', V: 'v', W: 'w', Y: 'j',
  Z: 'z', ZH: 'ʒ',
};
// Clusters English allows at the start of a syllable: the stress mark goes before them.
const ONSETS = new Set([
  'pl', 'pr', 'tr', 'kl', 'kr', 'kw', 'bl', 'br', 'dr', 'ɡl', 'ɡr', 'fl', 'fr', 'θr', 'ʃr', 'sl',
  'sm', 'sn', 'sp', 'st', 'sk', 'sw', 'spl', 'spr', 'str', 'skr', 'skw', 'pj', 'bj', 'tj', 'dj',
  'kj', 'ɡj', 'mj', 'nj', 'fj', 'vj', 'hj', 'lj', 'tw', 'dw', 'θw', 'ɡw', 'spj', 'skj',
]);

// Syllables as [consonants before the vowel, vowel, stress]; placing a stress mark needs the onset.
function placeStress(segments) {
  // segments: [{ ipa, vowel: bool, stress: 0|1|2 }]
  const out = segments.map((s) => s.ipa);
  const marks = new Map();
  for (let i = 0; i < segments.length; i++) {
    const s = segments[i];
    if (!s.vowel || !s.stress) continue;
    let j = i;
    while (j > 0 && !segments[j - 1].vowel) j--;
    // Longest suffix of the cluster [j, i) that is a legal onset (a single consonant always is).
    let start = i;
    for (let k = j; k < i; k++) {
      const cluster = segments.slice(k, i).map((x) => x.ipa).join('');
      if (i - k === 1 || ONSETS.has(cluster) || k === 0) { start = k; break; }
    }
    if (j === 0) start = 0;
    marks.set(start, s.stress === 1 ? 'ˈ' : 'ˌ');
  }
  return out.map((ipa, i) => (marks.get(i) || '') + ipa).join('');
}

export function arpabetToIpa(arpa) {
  const phones = arpa.replace(/#.*$/, "").trim().split(/\s+/);
  const stressed = phones.filter((p) => /[12]$/.test(p)).length;
  const segments = phones.map((p) => {
    const m = p.match(/^([A-Z]+)([012])?$/);
    const base = m[1], stress = m[2] === undefined ? 0 : Number(m[2]);
    if (base === 'AH') return { ipa: stress ? 'ʌ' : 'ə', vowel: true, stress };
    if (base === 'ER') return { ipa: stress ? 'ɝ' : 'ɚ', vowel: true, stress };
    if (VOWELS[base]) return { ipa: VOWELS[base], vowel: true, stress };
    return { ipa: CONSONANTS[base] ?? '', vowel: false, stress: 0 };
  });
  // A one-syllable word carries no mark, as dictionaries print it.
  if (stressed <= 1 && segments.filter((s) => s.vowel).length <= 1) for (const s of segments) s.stress = 0;
  return placeStress(segments);
}

// Letters spelled out, from the ARPAbet of each letter's name: secondary stress on every letter but
// the last, which takes the main stress, as dictionaries print initialisms ("US" ˌjuˈɛs).
export function spelledToIpa(letterArpabets, plural = false) {
  return letterArpabets.map((arpa, i) => {
    const name = arpabetToIpa(arpa).replace(/[ˈˌ]/g, '');
    return (i === letterArpabets.length - 1 ? 'ˈ' : 'ˌ') + name;
  }).join('') + (plural ? 'z' : '');
}

// --- espeak-ng IPA (phonemes separated by "_", stress before the vowel) ------------------------
const ESPEAK_VOWEL = /[aeiouɑæɐɒɔəɚɛɜɝɪʊʌɐøœɘɵɤɯɨʉyɞ]/;
export function espeakToIpa(line) {
  const words = line.trim().split(/\s+/).filter(Boolean);
  const converted = words.map((w) => {
    const segments = [];
    for (let tok of w.split('_')) {
      if (!tok) continue;
      let stress = 0;
      if (tok.includes('ˈ')) stress = 1; else if (tok.includes('ˌ')) stress = 2;
      tok = tok.replace(/[ˈˌ]/g, '').replace(/ɹ/g, 'r').replace(/ː/g, '').replace(/ᵻ/g, 'ɪ')
        .replace(/ɐ/g, 'ə').replace(/ɾ/g, 't').replace(/ʔ/g, 't').replace(/ɬ/g, 'l').replace(/^oː?$/, 'o');
      if (!tok) continue;
      segments.push({ ipa: tok, vowel: ESPEAK_VOWEL.test(tok), stress });
    }
    if (segments.filter((s) => s.vowel).length <= 1) for (const s of segments) s.stress = 0;
    return placeStress(segments);
  });
  return converted.join(' ');
}
