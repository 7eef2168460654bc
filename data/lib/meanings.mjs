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

// What a source type field holds: a tag, meaning text spilled into it, or neither.
//   "(缩作OK)a&ad"     a note before the tag: the tag is "a&ad"
//   "a不便的, 偏促的,"  a tag, then the start of the meaning text
//   "加强；把"          no tag, the first half of a sense the source cut at its "…" ("把…合为一体")
//   "sb与", "it从"      the words of a phrase ("be at odds with sb 与…有争执"): not this headword's
function parseType(type) {
  if (type === undefined || type === null) return { tag: null, spill: '' };
  const s = String(type).replace(/^[\s"'“”]*(?:(?:词性|释义|英汉翻译)\s*[:：]?\s*)?/, '')
    .replace(/^[(（[【][^()（）[\]【】]*[)）\]】]\s*/, '');
  const i = s.search(CJK);
  if (i < 0) return { tag: tagOf(s), spill: '' };
  const head = s.slice(0, i).trim(), rest = s.slice(i).trim();
  if (!head) {
    const tail = rest.match(/^(.*[\u3400-\u9fff])\s+([a-z]+)$/);
    if (tail && tagOf(tail[2])) return { tag: tagOf(tail[2]), spill: tail[1] };
    return { tag: null, spill: rest, cut: true };
  }
  const tag = tagOf(head);
  return tag ? { tag, spill: rest } : { phrase: true };
}

// Full line as the source has it: "pos. text", or the bare text when the source gives no tag.
export function fullLine(m) {
  const text = String(m.text ?? '').replace(/\s+/g, ' ').trim();
  const type = m.type === undefined || m.type === null ? '' : String(m.type).replace(/\s+/g, ' ').trim();
  if (!text && !type) return '';
  if (!type) return text;
  return text ? `${type}. ${text}` : `${type}.`;
}

const OPEN = '(（[【', CLOSE = ')）]】';

// Senses of a meaning text, cut at top-level ；;，, (never inside brackets, never inside a number
// such as "1,000,000").
export function splitSenses(text) {
  const out = [];
  let depth = 0, cur = '';
  const chars = [...text];
  chars.forEach((c, i) => {
    if (OPEN.includes(c)) depth++;
    if (CLOSE.includes(c)) depth = Math.max(0, depth - 1);
    const inNumber = c === ',' && /\d/.test(chars[i - 1] ?? '') && /\d/.test(chars[i + 1] ?? '');
    if (depth === 0 && '；;，,'.includes(c) && !inNumber) { out.push(cur); cur = ''; return; }
    cur += c;
  });
  out.push(cur);
  return out.map(cleanSense).filter(Boolean);
}

// A straight quote at either end that pairs with no other in the sense is what is left of the
// source's own quoting of the field ('蔑视, 轻视 "', '可疑的"'); paired quotes are the sense's own.
function dropStrayQuote(t) {
  if ((t.match(/"/g) || []).length % 2 === 0) return t;
  return (t.endsWith('"') ? t.slice(0, -1) : t.startsWith('"') ? t.slice(1) : t).trim();
}

const LATIN_TAIL = /[\sA-Za-z0-9'",.;:!?\-–；，]*[A-Za-z][\sA-Za-z0-9'",.;:!?\-–；，]*$/;

// One sense as it is shown, or '' when nothing of it is worth showing: a sense without Chinese is
// source debris (a lone tag "n.", "/", the words of a phrase cut into rows, an English headword).
export function cleanSense(s) {
  let t = dropStrayQuote(s.replace(/[\s\u3000\u00a0]+/g, ' ').trim()).replace(/^[。.、:：]+|[。、:：<]+$/g, '').trim();
  if (!CJK.test(t)) return '';
  t = t.replace(/\s*（\s*/g, '（').replace(/\s*）\s*/g, '）')
    // An English definition in brackets keeps its own separators ("（with reference to; regarding）").
    .replace(/（([^（）\u3400-\u9fff]*)）/g, (m, x) => `（${x.replace(/\s*；\s*/g, '; ')}）`)
    // Inflected forms and figures before the sense ("-dived, -diving （飞机）俯冲", "1,000,000 百万").
    .replace(/^(?:-[a-z]+\s*|[\d,.]+\s+)(?=[（\u3400-\u9fff])/, '');
  return t;
}

// Brackets of a meaning text made to pair up. A closing bracket without its opener ends an English
// definition whose start the source lost ("大声而刺耳地发出 loudly and harshly）"): the English
// tail goes with it. An opener never closed (the source cut the text short) is closed when one
// character follows it inside a word ("地平（线", "服（药"), else it goes with what follows it
// ("三月（略作", "播放（电视").
function balance(text) {
  const t = CJK.test(text) ? text.replace(/\(/g, '（').replace(/\)/g, '）') : text;
  let out = '';
  const open = [];
  for (const c of t) {
    if (c === '（') { open.push(out.length); out += c; continue; }
    if (c === '）') {
      if (open.length) { open.pop(); out += c; continue; }
      const tail = out.match(LATIN_TAIL);
      if (tail && CJK.test(out.slice(0, tail.index))) out = out.slice(0, tail.index);
      continue;
    }
    out += c;
  }
  while (open.length) {
    const at = open.pop();
    const inside = out.slice(at + 1);
    out = /^[\u3400-\u9fff]$/.test(inside) && CJK.test(out[at - 1] ?? '') ? out + '）' : out.slice(0, at);
  }
  // Square brackets hold labels ("[医]"); one without its partner is a slip and goes alone.
  const chars = [...out], opens = [], drop = new Set();
  chars.forEach((c, i) => {
    if (c === '[') opens.push(i);
    if (c === ']') { if (opens.length) opens.pop(); else drop.add(i); }
  });
  for (const i of opens) drop.add(i);
  out = chars.filter((c, i) => !drop.has(i)).join('');
  return out.trim();
}

// "吸收" repeats "吸收（液体、气体等）": a sense equal to another without its brackets is no new sense.
const bare = (s) => s.replace(/[（(][^（）()]*[）)]/g, '').trim();
const sameSense = (a, b) => a === b || bare(a) === bare(b);

// A surname or personal-name reading ("（Adore）人名；（法）阿多尔", "汤姆（人名）").
const NAME_HEAD = /^（[A-Za-z][^（）]*）人名$/;
const NAME_LABEL = /（(?:人名|姓|姓氏|男子姓氏|男名|女名|男子名|女子名)(?:[，,、][^（）]*)?）$/;
const isNameSense = (s, inNameRow) => s === '人名' || NAME_HEAD.test(s) || NAME_LABEL.test(s) || (inNameRow && /^（[^（）]+）\S/.test(s));

const TAG_WORD = '(?:n|v|vt|vi|a|adj|ad|adv|prep|pron|conj|num|int|interj|abbr|art|aux)';
const TAG_RUN = `${TAG_WORD}(?:\\s*&\\s*${TAG_WORD})*`;
// A tag at the start of a text ("v&vi是", "aux已经", "n."), and one that follows Chinese text
// inside it ("具体的；实质性的n.混凝土v.用混凝土修筑", "实在的，具体的 n混凝土").
const TEXT_TAG = new RegExp(`^\\s*(${TAG_RUN})(?:[.．]\\s*|\\s*(?=[\\u3400-\\u9fff（(\\[【…])|\\s*$)`);
const INNER_TAG = new RegExp(`(?<=[\\u3400-\\u9fff）)\\]】，,；;、…／/]\\s*)(${TAG_RUN})(?:[.．]\\s*|\\s*(?=[\\u3400-\\u9fff（(\\[【…]))`, 'g');

// The text cut where a tag follows Chinese text, outside brackets: [{ tag, text }].
function splitAtTags(tag, text) {
  const pieces = [];
  let from = 0;
  for (const m of text.matchAll(INNER_TAG)) {
    if (depthAt(text, m.index) > 0) continue;
    pieces.push({ tag, text: text.slice(from, m.index) });
    tag = tagOf(m[1]);
    from = m.index + m[0].length;
  }
  pieces.push({ tag, text: text.slice(from) });
  return pieces;
}
function depthAt(text, end) {
  let d = 0;
  for (const c of text.slice(0, end)) {
    if (OPEN.includes(c)) d++;
    if (CLOSE.includes(c)) d = Math.max(0, d - 1);
  }
  return d;
}

// The source rows of an entry as display rows [{ tag (null when the source names none), senses:
// [{ text, name }] }], in source order, one row for every part of speech a source row holds.
export function parseRows(meanings) {
  const rows = [];
  let prevTag = null;
  for (const m of meanings) {
    const type = parseType(m.type);
    if (type.phrase) continue;
    // "n. &v.叫；喊", "n. /v一瞥": the rest of a combined tag spilled into the text.
    // "abstract:." heads some rows of the TEM-8 list.
    let text = String(m.text ?? '').replace(/^\s*(?:&\s*[a-z]+\.|[/／]\s*[a-z]+\.?(?=\s*[\u3400-\u9fff]))\s*/, '').replace(/^\s*abstract:\.?\s*/, '');
    let tag = type.tag;
    if (type.cut) { text = type.spill + '…' + text.trim(); tag = prevTag; }
    else if (type.spill) text = type.spill + '，' + text;
    const lead = text.match(TEXT_TAG) || (!tag && text.trim().match(/^([a-z]+(?:\s*&\s*[a-z]+)*)\.\s*/));
    if (lead && tagOf(lead[1])) { tag = tagOf(lead[1]); text = text.trim().slice(lead[0].length); }
    if (tag) prevTag = tag;
    for (const piece of splitAtTags(tag, text)) {
      const list = splitSenses(balance(piece.text));
      if (!list.length) continue;
      const nameRow = NAME_HEAD.test(list[0]);
      rows.push({ tag: piece.tag, senses: list.map((s) => ({ text: s, name: isNameSense(s, nameRow) })) });
      if (piece.tag) prevTag = piece.tag;
    }
  }
  return rows;
}

const NUMBER = /^(?:第)?[零〇一二三四五六七八九十百千万亿两]+$/;

// Tag for a row whose source names no part of speech. The headword's form decides first (a name of
// capitalised words, an abbreviation). Else `elsewhere`, the tagged rows of the same headword in
// every book ([{ tag, senses }]), lends the tag of the row that shares most text with this one
// ("厨师" is the noun line of cook, not its first, verb line); a phrase borrows only a noun's tag
// ("living room"), since the books tag other phrases at random ("even though" as a verb) and "phr"
// fits them better. Else the gloss tells; else the headword's first tag.
function guessTag(word, senses, elsewhere) {
  const words = word.split(' ');
  const content = words.filter((w) => !['the', 'of', 'and', 'on', 'de', 'in'].includes(w));
  if (content.length > 1 && content.every((w) => /^[A-Z]/.test(w))) return 'propn';
  if (/^[A-Z]{2,}$/.test(word)) return 'abbr';
  const phrase = words.length > 1 || /[…⋯?!=]|\.\.\./.test(word);
  let best = null, bestScore = 0;
  for (const line of elsewhere) {
    if (phrase && line.tag !== 'n') continue;
    let score = 0;
    for (const s of senses) {
      const a = bare(s.text);
      if (line.senses.some((o) => bare(o.text) === a)) score += 2;
      else if (a.length >= 2 && line.senses.some((o) => bare(o.text).includes(a) || (bare(o.text).length >= 2 && a.includes(bare(o.text))))) score += 1;
    }
    if (score > bestScore) { best = line.tag; bestScore = score; }
  }
  if (best) return best;
  if (phrase) return 'phr';
  const text = senses[0]?.text ?? '';
  if (/^[A-Z]/.test(word) && /人名|地名|国|城|河|山|湖|海|州|岛|（.*(家|人)）/.test(text)) return 'propn';
  if (/的$/.test(text)) return 'adj';
  if (/地$/.test(text)) return 'adv';
  if (NUMBER.test(bare(text))) return 'num';
  if (elsewhere.length) return elsewhere[0].tag;
  return 'n';
}

// The tagged rows of an entry, for other entries of the same headword to borrow from.
export const taggedRows = (meanings) => parseRows(meanings).filter((r) => r.tag);

// Display lines: one per part of speech in source order, its first two distinct senses. Name
// readings are shown only when the entry has nothing else. [] when no source row has a sense.
export function displayLines(word, meanings, elsewhere = []) {
  const rows = parseRows(meanings);
  const hasOther = rows.some((r) => r.senses.some((s) => !s.name));
  const order = [];
  const senses = new Map();
  for (const row of rows) {
    const tag = row.tag ?? guessTag(word, row.senses, elsewhere);
    const list = row.senses.filter((s) => !(hasOther && s.name)).map((s) => s.text);
    if (!list.length) continue;
    if (!senses.has(tag)) { senses.set(tag, []); order.push(tag); }
    const pool = senses.get(tag);
    for (const s of list) if (!pool.some((p) => sameSense(p, s))) pool.push(s);
  }
  return order.slice(0, MAX_DISPLAY_LINES)
    .map((tag) => `${tag}. ${senses.get(tag).slice(0, SENSES_PER_LINE).join('；')}`);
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
