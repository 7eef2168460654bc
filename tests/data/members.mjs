// Pieces shared by the data checks: the list of problems found, the reading of the members, and
// the order of headwords.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

// Book names and sizes: book ids and entry indexes are stored keys, so the sizes are fixed.
export const BOOKS = [
  ['大学英语四级', 4544], ['大学英语六级', 3992], ['考研', 5056], ['专四', 4340], ['专八', 12410],
  ['雅思', 5275], ['托福', 10377], ['GRE', 9984], ['GMAT', 3312], ['SAT', 4463], ['商务英语', 2825],
  ['初中', 1991], ['高中', 3753], ['人教小学三年级', 134], ['人教小学四年级', 186], ['人教小学五年级', 283],
  ['人教小学六年级', 233], ['人教初中七年级', 880], ['人教初中八年级', 878], ['人教初中九年级', 551],
  ['人教高中', 3538], ['北师高中', 3193], ['外研社初中', 2033],
];
// Chinese characters: a sense or a meaning with Chinese has one of these.
export const CJK = /[\u3400-\u9fff\uf900-\ufaff]/;

// Past this many problems the list stops growing: the first ones tell what went wrong.
export const PROBLEM_LIMIT = 200;

// A message may be a function, so that passing checks build no text.
export function findings() {
  const problems = [];
  const fail = (msg) => { if (problems.length < PROBLEM_LIMIT) problems.push(typeof msg === 'function' ? msg() : msg); };
  const check = (ok, msg) => { if (!ok) fail(msg); return ok; };
  return { problems, fail, check };
}

export function members(dir, { fail, check }) {
  const read = (name) => fs.readFileSync(path.join(dir, name));
  const readText = (name) => read(name).toString('utf8');
  // A data script declares its global constant, on one line, as JSON.parse of one single-quoted
  // string literal holding a JSON text. The literal is read by the engine itself, which is safe
  // because the pattern admits nothing but one literal.
  function dataScript(name, constName, text = readText(name)) {
    const m = text.match(/^const ([A-Za-z_$][\w$]*) = JSON\.parse\(('(?:[^'\\\n\r\u2028\u2029]|\\[^\n\r\u2028\u2029])*')\);\n$/);
    if (!check(m && m[1] === constName, () => `${name}: not one "const ${constName} = JSON.parse('<JSON>');"`)) return null;
    let json;
    try {
      json = vm.runInNewContext(m[2]);
    } catch (e) {
      fail(`${name}: the string literal does not read (${e.message})`);
      return null;
    }
    try {
      return JSON.parse(json);
    } catch (e) {
      fail(`${name}: the string does not hold a JSON text (${e.message})`);
      return null;
    }
  }
  return { read, readText, dataScript };
}

// Code-point order, as the books sort their headwords. Code units order the same way except where
// a surrogate pair meets a unit above the surrogates, so only the first differing place decides.
export function compareCodePoints(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    if (a.charCodeAt(i) !== b.charCodeAt(i)) return a.codePointAt(i) - b.codePointAt(i);
  }
  return a.length - b.length;
}
