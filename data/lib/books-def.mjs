// The 23 word books: id order is a stored format (progress is keyed by book id and entry index).
const s = (file) => ({ kind: 'sentence', file });
const range = (prefix, n) => Array.from({ length: n }, (_, i) => s(`${prefix}_${i + 1}`));

export const BOOKS = [
  ['大学英语四级', [s('CET4_1'), s('CET4_2'), s('CET4_3')], 4544],
  ['大学英语六级', [s('CET6_1'), s('CET6_2'), s('CET6_3')], 3992],
  ['考研', [s('KaoYan_1'), { kind: 'simple', file: 'KaoYan_2' }, s('KaoYan_3')], 5056],
  ['专四', [s('Level4_1'), s('Level4_2')], 4340],
  ['专八', [s('Level8_1'), { kind: 'level8', file: 'Level8_2' }], 12410],
  ['雅思', [s('IELTS_2'), s('IELTS_3')], 5275],
  ['托福', [{ kind: 'simple', file: 'TOEFL_2' }, s('TOEFL_3')], 10377],
  ['GRE', [s('GRE_2'), s('GRE_3')], 9984],
  ['GMAT', [s('GMAT_2'), s('GMAT_3')], 3312],
  ['SAT', [s('SAT_2'), s('SAT_3')], 4463],
  ['商务英语', [s('BEC_2'), s('BEC_3')], 2825],
  ['初中', [s('ChuZhong_2'), s('ChuZhong_3')], 1991],
  ['高中', [s('GaoZhong_2'), s('GaoZhong_3')], 3753],
  ['人教小学三年级', [s('PEPXiaoXue3_1'), s('PEPXiaoXue3_2')], 134],
  ['人教小学四年级', [s('PEPXiaoXue4_1'), s('PEPXiaoXue4_2')], 186],
  ['人教小学五年级', [s('PEPXiaoXue5_1'), s('PEPXiaoXue5_2')], 283],
  ['人教小学六年级', [s('PEPXiaoXue6_1'), s('PEPXiaoXue6_2')], 233],
  ['人教初中七年级', [s('PEPChuZhong7_1'), s('PEPChuZhong7_2')], 880],
  ['人教初中八年级', [s('PEPChuZhong8_1'), s('PEPChuZhong8_2')], 878],
  ['人教初中九年级', [s('PEPChuZhong9_1')], 551],
  ['人教高中', range('PEPGaoZhong', 11), 3538],
  ['北师高中', range('BeiShiGaoZhong', 11), 3193],
  ['外研社初中', range('WaiYanSheChuZhong', 6), 2033],
].map(([name, files, expected], id) => ({ id, name, files, expected }));

// Source files of every book, relative to the vocabulary folder (for build dependencies).
export function sourceFiles() {
  const out = new Set(['kylebing-english-vocabulary/LICENSE']);
  for (const b of BOOKS) {
    for (const f of b.files) {
      if (f.kind === 'sentence') out.add(`kylebing-english-vocabulary/json_original/json-sentence/${f.file}.json`);
      if (f.kind === 'simple') {
        out.add(`kylebing-english-vocabulary/json_original/json-simple/${f.file}.json`);
        out.add(`word0books/${f.file}.json`);
      }
      if (f.kind === 'level8') out.add('kajweb-dict/book-txt/Level8_2.txt');
    }
  }
  return [...out].sort();
}

// Code-point order of two strings (not UTF-16 unit order).
export function compareCodePoints(a, b) {
  const ia = a[Symbol.iterator](), ib = b[Symbol.iterator]();
  for (;;) {
    const x = ia.next(), y = ib.next();
    if (x.done || y.done) return x.done === y.done ? 0 : (x.done ? -1 : 1);
    const d = x.value.codePointAt(0) - y.value.codePointAt(0);
    if (d) return d;
  }
}

// Book order: lower-cased headword in code-point order; case pairs keep their merge order.
export const compareHeadwords = (a, b) => compareCodePoints(a.toLowerCase(), b.toLowerCase());
