// Text normalisation for speech: what the synthesiser is given for a headword. Headwords that
// normalise to the same text share one clip synthesis.

// All-caps words the synthesiser should read as words, not letter by letter.
const READ_AS_WORDS = new Map([
  ['OK', 'okay'], ['NASA', 'NASA'], ['NATO', 'NATO'], ['AIDS', 'AIDS'], ['SARS', 'SARS'],
  ['OPEC', 'OPEC'], ['FIFA', 'FIFA'], ['ASEAN', 'ASEAN'], ['RAM', 'RAM'], ['ROM', 'ROM'],
  ['PIN', 'PIN'], ['SWAT', 'SWAT'], ['ZIP', 'ZIP'], ['SIM', 'SIM'], ['SOHO', 'SOHO'],
  ['SAT', 'SAT'], ['GMAT', 'G MAT'], ['TOEFL', 'TOEFL'], ['IELTS', 'eye-elts'], ['UNESCO', 'UNESCO'],
  ['TRUE', 'true'], ['FALSE', 'false'],
]);
// Abbreviations said as the word they stand for; the full stop after them goes too.
const ABBREVIATIONS = new Map([['Jr', 'junior'], ['Ms', 'miz']]);
// Endings a bracket adds to the word it is joined to ("detail(s)"); other joined brackets hold words
// of their own ("call(sb)back").
const SUFFIX = /^(?:s|es|ies|d|ed|ing|er|est|ly|n|r)$/;
const ROMAN = new Map([
  ['II', 'two'], ['III', 'three'], ['IV', 'four'], ['VI', 'six'], ['VII', 'seven'],
  ['VIII', 'eight'], ['IX', 'nine'], ['XI', 'eleven'], ['XII', 'twelve'],
]);
const ROMAN_CHARS = new Map([
  ['Ⅰ', 'I'], ['Ⅱ', 'II'], ['Ⅲ', 'III'], ['Ⅳ', 'IV'], ['Ⅴ', 'V'], ['Ⅵ', 'VI'], ['Ⅶ', 'VII'],
  ['Ⅷ', 'VIII'], ['Ⅸ', 'IX'], ['Ⅹ', 'X'], ['Ⅺ', 'XI'], ['Ⅻ', 'XII'],
]);

const PAUSE = ',';

export function speechText(headword) {
  let t = headword;
  // A roman-numeral sign glued to a name ("CatherineⅡ") becomes a word of its own first,
  // since NFKC would fuse it into the name.
  t = t.replace(/[Ⅰ-Ⅻ]/g, (c) => ` ${ROMAN_CHARS.get(c)} `);
  t = t.normalize('NFKC');
  t = t.replace(/[’‘`´]/g, "'").replace(/[“”]/g, '"');
  // Glosses are not spoken: "photo (= photograph)", "[物]".
  t = t.replace(/\(\s*(=|BrE\b|AmE\b)[^)]*\)/g, ' ').replace(/\[[^\]]*\]/g, ' ');
  // Optional parts are spoken: "(be) bound to (do)", "go into detail(s)".
  t = t.replace(/(?<=[A-Za-z])\(([a-z]+)\)(?![A-Za-z])/g, (m, end) => (SUFFIX.test(end) ? end : m));
  t = t.replace(/[()]/g, ' ');
  // Ellipses are a short pause inside, nothing at the ends.
  t = t.replace(/⋯|…|\.{2,}/g, ` ${PAUSE} `);
  t = t.replace(/\s*=\s*/g, ` ${PAUSE} `);
  t = t.replace(/\s*\/\s*/g, ' or ');
  t = t.replace(/\bsb\b\.?/g, 'somebody ').replace(/\bsth\b\.?/g, 'something ')
    .replace(/ +(?='s\b)/g, '');
  t = t.normalize('NFD').replace(/[\u0300-\u036f]/g, '');
  t = t.split(/\s+/).filter(Boolean).map(word).join(' ');
  // Tidy the pauses: none doubled, none at either end.
  t = t.replace(/\s*,(\s*,)+/g, ',').replace(/\s+,/g, ',').replace(/,(?=\S)/g, ', ');
  t = t.replace(/,\s*(?=[?!.]+$)/, '');
  t = t.replace(/^[\s,]+|[\s,]+$/g, '');
  // A lone "a" is the citation form (the letter's name), not the weak article.
  if (/^a$/i.test(t)) t = 'A';
  return t;
}

function word(w) {
  const m = w.match(/^([^A-Za-z0-9]*)([A-Za-z0-9'.-]*?)([^A-Za-z0-9]*)$/);
  if (!m) return w;
  const [, pre, core, post] = m;
  if (ROMAN.has(core)) return pre + ROMAN.get(core) + post;
  if (ABBREVIATIONS.has(core)) return pre + ABBREVIATIONS.get(core) + post.replace(/^\./, '');
  if (READ_AS_WORDS.has(core)) return pre + READ_AS_WORDS.get(core) + post;
  if (/^[A-Z]{2,5}$/.test(core)) return pre + core.split('').join(' ') + post;
  const plural = core.match(/^([A-Z]{2,5})s$/);
  if (plural && !READ_AS_WORDS.has(plural[1])) return pre + plural[1].split('').join(' ') + "'s" + post;
  return w;
}

// The letters a clip spells, when the speech text of an all-caps headword is nothing but letters
// ("US" -> "U S", "A.M.", "CDs" -> "C D's"): { letters, plural }, else null ("OK" -> "okay").
export function spelledLetters(headword) {
  if (/[a-z]/.test(headword.replace(/s$/, '')) || (headword.match(/[A-Z]/g) || []).length < 2) return null;
  const tokens = speechText(headword).split(' ');
  const plural = /^[A-Z]'s$/.test(tokens.at(-1));
  if (plural) tokens[tokens.length - 1] = tokens.at(-1)[0];
  const letters = tokens.flatMap((t) => (/^(?:[A-Z]|(?:[A-Z]\.)+)$/.test(t) ? t.replace(/\./g, '').split('') : [null]));
  return letters.every(Boolean) ? { letters, plural } : null;
}
