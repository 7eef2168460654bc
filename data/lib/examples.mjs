// Example sentences and phrases of a headword: the clean-up of the sources' rows, the merge of
// every entry of the headword in book order, and the caps.

const CJK = /[\u3400-\u9fff\uf900-\ufaff]/;
const CJK_CHAR = '\\u3400-\\u9fff\\uf900-\\ufaff';

// What a learner reads under the meanings. Sentences: two thirds of the headwords with sentences
// have at most three, and past three the sources mostly add the same use again in other words.
// Phrases: the first five are the common collocations; the long tail (up to dozens) is technical
// compounds.
export const CAPS = { sentences: 3, phrases: 5 };

// Runs of white space (no-break, ideographic and thin spaces included) become one plain space;
// invisible characters go.
function blanks(text) {
  return text.replace(/[\u200b-\u200d\u2060\ufeff]/g, '')
    .replace(/[\s\u00a0\u2000-\u200a\u202f\u3000]+/g, ' ').trim();
}

// Full-width punctuation in English text, as the sources sometimes type it.
const HALF = { '，': ',', '。': '.', '：': ':', '；': ';', '！': '!', '？': '?', '（': '(', '）': ')', '“': '"', '”': '"' };

// English: blanks, full-width punctuation made ASCII, no space before closing punctuation or after
// an opening bracket ("(=  borrowed a lot  ) ." -> "(= borrowed a lot)."), and a straight double
// quote without its partner dropped when it stands at either end (the sources cut quotations).
export function cleanEnglish(raw) {
  let t = blanks(String(raw ?? ''))
    .replace(/[，。：；！？（）]/g, (c) => HALF[c] + (c === '（' ? '' : ' '))
    .replace(/<\/?(?:sup|sub|b|i)>/g, '');
  t = blanks(t).replace(/\s+([,.;:!?)])/g, '$1').replace(/\(\s+/g, '(');
  if ((t.match(/"/g) || []).length % 2 === 1) {
    if (t.startsWith('"')) t = t.slice(1);
    else if (t.endsWith('"')) t = t.slice(0, -1);
  }
  return t.trim();
}

// Chinese: blanks, only the first line (later lines are debris such as "???"), no space between two
// Chinese characters or beside full-width punctuation (a space between Chinese and Latin text
// stays), and ASCII , ; : ? ! after a Chinese character written full-width as the rest of the
// text is. A "." after Chinese ends the sentence as "。"; "..." becomes "……".
export function cleanChinese(raw) {
  const first = String(raw ?? '').split(/[\r\n]/).find((line) => line.trim()) ?? '';
  let t = blanks(first.replace(/<\/?(?:sup|sub|b|i)>/g, ''));
  const han = `[${CJK_CHAR}]`;
  const fullPunct = '，。、；：？！（）“”《》「」…';
  t = t.replace(new RegExp(`(${han}) (?=${han})`, 'g'), '$1')
    .replace(new RegExp(`\\s*([${fullPunct}])\\s*`, 'g'), '$1')
    .replace(/\.{3,}|…+/g, '……')
    .replace(new RegExp(`(${han}|[）”])([,;:?!])`, 'g'), (m, c, p) => c + { ',': '，', ';': '；', ':': '：', '?': '？', '!': '！' }[p])
    .replace(new RegExp(`(${han})\\.(?=$|${han})`, 'g'), '$1。');
  return t.trim();
}

// One source row as [english, chinese], or the reason it is dropped.
export function cleanRow(english, chinese) {
  if (typeof english !== 'string' || typeof chinese !== 'string') return { drop: 'not text' };
  const en = cleanEnglish(english);
  const zh = cleanChinese(chinese);
  if (!/[A-Za-z]/.test(en)) return { drop: 'no English' };
  if (CJK.test(en)) return { drop: 'Chinese in the English text' };
  if (!CJK.test(zh)) return { drop: 'no Chinese' };
  // A register label alone ("[古语]") says how the phrase is used, not what it means.
  if (/^[\[【<〈（(][^\]】>〉）)]*[\]】>〉）)]$/.test(zh)) return { drop: 'only a label' };
  return { row: [en, zh] };
}

// Two English texts are the same example when they differ only in letter case, spacing or the
// final stop.
export const sameKey = (en) => en.toLowerCase().replace(/[\s"'’]+/g, ' ').replace(/[.!?]+$/, '').trim();

// Gathers one headword's rows ({ phrases: [[en, zh]...], sentences: [[en, zh]...] }, each list in
// book order) into its record: cleaned, the first translation of each English text kept, capped.
// Returns { record, dropped, repeated }; record is null when nothing is left.
export function exampleRecord(rows) {
  const dropped = [];
  let repeated = 0;
  const pick = (list, kind, cap) => {
    const seen = new Set();
    const out = [];
    for (const [en, zh] of list) {
      const got = cleanRow(en, zh);
      if (got.drop) { dropped.push({ kind, reason: got.drop, english: en }); continue; }
      const key = sameKey(got.row[0]);
      if (seen.has(key)) { repeated++; continue; }
      seen.add(key);
      out.push(got.row);
    }
    return out.slice(0, cap);
  };
  const sentences = pick(rows.sentences, 'sentence', CAPS.sentences);
  const phrases = pick(rows.phrases, 'phrase', CAPS.phrases);
  const record = {};
  if (sentences.length) record.sentences = sentences;
  if (phrases.length) record.phrases = phrases;
  return { record: sentences.length || phrases.length ? record : null, dropped, repeated };
}

// The pack: the records' JSON texts back to back, and the index of headword -> [offset, length]
// in bytes, in the order given.
export function packRecords(records) {
  const index = {};
  const parts = [];
  let offset = 0;
  for (const [word, record] of records) {
    const bytes = Buffer.from(JSON.stringify(record), 'utf8');
    index[word] = [offset, bytes.length];
    parts.push(bytes);
    offset += bytes.length;
  }
  return { pack: Buffer.concat(parts), index };
}
