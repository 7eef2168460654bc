// Meaning lines: the full lines as the source writes them, and the normalised display lines
// ("tag. sense" or "tag. sense；sense", one line per part of speech, 1 to 6 lines).

export const MAX_DISPLAY_LINES = 6;
export const SENSES_PER_LINE = 2;

const CJK = /[\u3400-\u9fff\uf900-\ufaff]/;

// Whole-type spellings first, then single components.
const WHOLE = new Map([
  ['modal verb', 'modal'], ['auxiliary verb', 'aux'], ['v aux', 'aux'], ['indefinite article', 'art'],
  ['definite article', 'art'],
]);
const COMPONENT = new Map(Object.entries({
  n: 'n', noun: 'n', pl: 'n', v: 'v', vt: 'v', vi: 'v', verb: 'v', a: 'adj', adj: 'adj',
  adjective: 'adj', ad: 'adv', adv: 'adv', adverb: 'adv', prep: 'prep', preposition: 'prep',
  pron: 'pron', pronoun: 'pron', num: 'num', number: 'num', numeral: 'num', conj: 'conj',
  conjunction: 'conj', int: 'int', interj: 'int', inter: 'int', interjection: 'int', intery: 'int',
  abbr: 'abbr', abbreviation: 'abbr', aux: 'aux', auxiliary: 'aux', modal: 'modal', art: 'art',
  article: 'art', det: 'det', determiner: 'det', neg: 'neg', vbl: 'vbl', phr: 'phr', propn: 'propn',
}));

// The display tag of a source part of speech, or null when it names none.
export function tagOf(type) {
  if (type === undefined || type === null) return null;
  let t = String(type).toLowerCase()
    .replace(/^[\s"'“”]+|[\s"'“”.:：]+$/g, '')
    .replace(/^(词性|释义|英汉翻译)\s*[:：]?\s*/, '')
    .replace(/^\[[^\]]*\]/, '')
    .trim();
  if (WHOLE.has(t)) return WHOLE.get(t);
  const first = t.split(/\s*[&/,(\s]\s*/)[0].replace(/[^a-z]/g, '');
  return COMPONENT.get(first) ?? null;
}

// Part of a messy type that is really meaning text ("a不便的, 偏促的,").
function typeSpill(type) {
  if (type === undefined || type === null) return '';
  const s = String(type);
  const i = s.search(CJK);
  return i < 0 ? '' : s.slice(i);
}

// Full line as the source has it: "pos. text", or the bare text when the source gives no tag.
export function fullLine(m) {
  const text = String(m.text ?? '').replace(/\s+/g, ' ').trim();
  const type = m.type === undefined || m.type === null ? '' : String(m.type).replace(/\s+/g, ' ').trim();
  if (!text && !type) return '';
  if (!type) return text;
  return text ? `${type}. ${text}` : `${type}.`;
}

// Senses of a meaning text, cut at top-level ；;，, (never inside brackets).
export function splitSenses(text) {
  const out = [];
  let depth = 0, cur = '';
  for (const c of text) {
    if ('(（[【'.includes(c)) depth++;
    if (')）]】'.includes(c)) depth = Math.max(0, depth - 1);
    if (depth === 0 && '；;，,'.includes(c)) { out.push(cur); cur = ''; continue; }
    cur += c;
  }
  out.push(cur);
  return out.map(cleanSense).filter(Boolean);
}

function cleanSense(s) {
  let t = s.replace(/[\s\u3000\u00a0]+/g, ' ').trim().replace(/^[。.、:：]+|[。、:：]+$/g, '').trim();
  if (CJK.test(t)) t = t.replace(/\(/g, '（').replace(/\)/g, '）').replace(/\s*（\s*/g, '（').replace(/\s*）\s*/g, '）');
  return t;
}

// "吸收" repeats "吸收（液体、气体等）": a sense equal to another without its brackets is no new sense.
const bare = (s) => s.replace(/[（(][^（）()]*[）)]/g, '').trim();
const sameSense = (a, b) => a === b || bare(a) === bare(b);

const LEADING_TAG = /^([a-z]+(?:\s*&\s*[a-z]+)*)\.\s*/;

// Tag for an entry whose source names no part of speech at all.
function guessTag(word, text, elsewhere) {
  if (elsewhere) return elsewhere;
  const words = word.split(' ');
  const content = words.filter((w) => !['the', 'of', 'and', 'on', 'de', 'in'].includes(w));
  if (content.length > 1 && content.every((w) => /^[A-Z]/.test(w))) return 'propn';
  if (words.length > 1 || /[…⋯?!=]|\.\.\./.test(word)) return 'phr';
  if (/^[A-Z]{2,}$/.test(word)) return 'abbr';
  if (/^[A-Z]/.test(word) && /人名|地名|国|城|河|山|湖|海|州|岛|（.*(家|人)）/.test(text)) return 'propn';
  if (/的$/.test(text)) return 'adj';
  if (/地$/.test(text)) return 'adv';
  return 'n';
}

export function displayLines(word, meanings, tagElsewhere) {
  const order = [];
  const senses = new Map();
  for (const m of meanings) {
    let text = String(m.text ?? '');
    let tag = tagOf(m.type);
    const spill = typeSpill(m.type);
    if (spill && !tag) tag = tagOf(String(m.type).slice(0, String(m.type).search(CJK)));
    if (spill) text = spill + '，' + text;
    if (!tag) {
      const lead = text.trim().match(LEADING_TAG);
      if (lead && tagOf(lead[1])) { tag = tagOf(lead[1]); text = text.trim().slice(lead[0].length); }
    }
    const list = splitSenses(text);
    if (!list.length) continue;
    if (!tag) tag = guessTag(word, list[0], tagElsewhere);
    if (!senses.has(tag)) { senses.set(tag, []); order.push(tag); }
    const pool = senses.get(tag);
    for (const s of list) if (!pool.some((p) => sameSense(p, s))) pool.push(s);
  }
  const lines = order.slice(0, MAX_DISPLAY_LINES)
    .map((tag) => `${tag}. ${senses.get(tag).slice(0, SENSES_PER_LINE).join('；')}`);
  return lines.length ? lines : [`${guessTag(word, '', tagElsewhere)}. ${word}`];
}

// One line of the TEM-8 text list: "word<TAB> n. meaning v. meaning".
const L8_TAG = /(?:^|\s)((?:n|v|vt|vi|a|adj|ad|adv|prep|pron|num|conj|int|interj|abbr|art|aux|modal|det|pl)(?:\s*&\s*(?:n|v|vt|vi|a|adj|ad|adv|prep|pron|conj))*)\.\s/g;
export function parseLevel8Line(line) {
  const tab = line.indexOf('\t');
  const word = tab < 0 ? line : line.slice(0, tab);
  const rest = tab < 0 ? '' : ' ' + line.slice(tab + 1).trim() + ' ';
  const marks = [...rest.matchAll(L8_TAG)];
  const meanings = [];
  if (!marks.length && rest.trim()) meanings.push({ type: undefined, text: rest.trim() });
  if (marks.length && marks[0].index > 0 && rest.slice(0, marks[0].index).trim()) {
    meanings.push({ type: undefined, text: rest.slice(0, marks[0].index).trim() });
  }
  marks.forEach((m, i) => {
    const start = m.index + m[0].length;
    const end = i + 1 < marks.length ? marks[i + 1].index : rest.length;
    meanings.push({ type: m[1], text: rest.slice(start, end).trim() });
  });
  return { word, phonetic: '', meanings };
}
