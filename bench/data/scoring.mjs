// How the intelligibility bench scores a transcript against the word that was spoken.
//
// Strict: lower-cased, punctuation gone, the transcript must be the word.
// Forgiving, on top of that (both sides go through the same steps):
//   - accents: letters compared without their marks ("fiancé" is "fiance");
//   - numerals: digits said as words ("8" is "eight", "20th" is "twentieth", up to 9,999);
//   - filler the recogniser adds to a short clip: "thank you", "thanks for watching", "bye for
//     now", "bye", "you", "um", "uh", "oh" at either end, when something else is left;
//   - word joins: spaces, hyphens and apostrophes ("figure head", "e-mail", "o'clock");
//   - British and American spellings: -ise/-isation/-yse as -ize/-ization/-yze, -our as -or and
//     -re as -er (words of five letters or more), -ogue as -og, -elled/-elling/-eller/-ellor with
//     one l, and a list of words spelled otherwise (BRITISH below);
//   - homophones: a one-word transcript that the recogniser's pronouncing dictionary gives a
//     pronunciation of the word (stress ignored: "wreck" for "reck", "complement" for "compliment").
// The character error rate is the edit distance between the two forgiving forms without word
// joins, over the length of the word's.

const ONES = ['zero', 'one', 'two', 'three', 'four', 'five', 'six', 'seven', 'eight', 'nine', 'ten', 'eleven',
  'twelve', 'thirteen', 'fourteen', 'fifteen', 'sixteen', 'seventeen', 'eighteen', 'nineteen'];
const TENS = ['', '', 'twenty', 'thirty', 'forty', 'fifty', 'sixty', 'seventy', 'eighty', 'ninety'];
const ORDINAL = { one: 'first', two: 'second', three: 'third', five: 'fifth', eight: 'eighth', nine: 'ninth', twelve: 'twelfth' };

function numberWords(n) {
  if (n < 20) return ONES[n];
  if (n < 100) return TENS[Math.floor(n / 10)] + (n % 10 ? ` ${ONES[n % 10]}` : '');
  if (n < 1000) return `${ONES[Math.floor(n / 100)]} hundred${n % 100 ? ` ${numberWords(n % 100)}` : ''}`;
  return `${numberWords(Math.floor(n / 1000))} thousand${n % 1000 ? ` ${numberWords(n % 1000)}` : ''}`;
}

function ordinalWords(n) {
  const words = numberWords(n).split(' ');
  const last = words.pop();
  return [...words, ORDINAL[last] || (last.endsWith('y') ? `${last.slice(0, -1)}ieth` : `${last}th`)].join(' ');
}

const BRITISH = new Map(Object.entries({
  grey: 'gray', tyre: 'tire', cheque: 'check', programme: 'program', aluminium: 'aluminum', plough: 'plow',
  mould: 'mold', sceptic: 'skeptic', sceptical: 'skeptical', jewellery: 'jewelry', kerb: 'curb', pyjamas: 'pajamas',
  draught: 'draft', storey: 'story', moustache: 'mustache', defence: 'defense', offence: 'offense',
  licence: 'license', pretence: 'pretense', anaemia: 'anemia', anaesthetic: 'anesthetic', haemoglobin: 'hemoglobin',
  oestrogen: 'estrogen', foetus: 'fetus', oesophagus: 'esophagus', encyclopaedia: 'encyclopedia',
  paediatric: 'pediatric', manoeuvre: 'maneuver', ageing: 'aging', judgement: 'judgment', enrol: 'enroll',
  fulfil: 'fulfill', skilful: 'skillful', wilful: 'willful', cosy: 'cozy', doughnut: 'donut', gaol: 'jail',
  whisky: 'whiskey', catalogue: 'catalog', analyse: 'analyze', paralyse: 'paralyze', behaviour: 'behavior',
  saviour: 'savior',
}));

function americanSpelling(w) {
  if (BRITISH.has(w)) return BRITISH.get(w);
  return w
    .replace(/(?<=\w{2})is(e|es|ed|ing|er|ers|ation|ations)$/, 'iz$1')
    .replace(/(?<=\w{2})ys(e|es|ed|ing)$/, 'yz$1')
    .replace(/^(\w{2,}[^aeiou])our(s|ed|ing|ful|ite|ites|able)?$/, (m, a, b = '') => (m.length >= 5 ? `${a}or${b}` : m))
    .replace(/^(\w{2,}[bcdfgkmnptv])re(s|d)?$/, (m, a, b = '') => (m.length >= 5 ? `${a}er${b}` : m))
    .replace(/ogue(s)?$/, 'og$1')
    .replace(/(?<=\w{2}e)ll(ed|ing|er|ers|or|ors)$/, 'l$1');
}

const FILLER = ['thanks for watching', 'thank you', 'bye for now', 'bye', 'you', 'um', 'uh', 'oh'];

function words(text) {
  let t = text.normalize('NFKD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
  t = t.replace(/(\d[\d,]*)(st|nd|rd|th)\b/g, (m, d, suffix) => {
    const n = Number(d.replace(/,/g, ''));
    return n < 10000 ? ` ${ordinalWords(n)} ` : m;
  }).replace(/\d[\d,]*/g, (d) => {
    const n = Number(d.replace(/,/g, ''));
    return n < 10000 ? ` ${numberWords(n)} ` : d;
  });
  return t.replace(/[^a-z'\- ]+/g, ' ').trim().split(/\s+/).filter(Boolean);
}

function withoutFiller(list) {
  let w = [...list];
  for (let changed = true; changed;) {
    changed = false;
    for (const f of FILLER) {
      const fw = f.split(' ');
      if (w.length > fw.length && w.slice(-fw.length).join(' ') === f) { w = w.slice(0, -fw.length); changed = true; }
      if (w.length > fw.length && w.slice(0, fw.length).join(' ') === f) { w = w.slice(fw.length); changed = true; }
    }
  }
  return w;
}

export function strict(text) {
  return text.toLowerCase().replace(/[^\p{L}\p{N}\s]/gu, '').replace(/\s+/g, ' ').trim();
}

// The forgiving form: words, each in American spelling, joined without spaces, hyphens or apostrophes.
export function forgiving(text) {
  return withoutFiller(words(text)).map((w) => americanSpelling(w.replace(/['-]/g, ''))).join('').replace(/['-]/g, '');
}

function distance(a, b) {
  let prev = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i++) {
    const row = [i];
    for (let j = 1; j <= b.length; j++) row[j] = Math.min(prev[j] + 1, row[j - 1] + 1, prev[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
    prev = row;
  }
  return prev[b.length];
}

// One transcript against the word: { strict, forgiving, cer }. pronunciations(word) gives the
// recogniser's dictionary pronunciations of a lower-case word (arrays of phones), or none.
export function judge(word, transcript, pronunciations = () => []) {
  const want = forgiving(word), got = forgiving(transcript);
  let ok = want === got;
  const heard = withoutFiller(words(transcript));
  if (!ok && heard.length === 1) {
    const bare = (p) => p.replace(/\d/g, '');
    const mine = new Set(pronunciations(word.toLowerCase()).map(bare));
    ok = pronunciations(heard[0].replace(/-/g, '')).some((p) => mine.has(bare(p)));
  }
  return { strict: strict(transcript) === strict(word), forgiving: ok, cer: distance(got, want) / Math.max(1, want.length) };
}
