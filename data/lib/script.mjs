// The data scripts of the page: classic scripts that each declare global constants holding JSON
// values. A large value is written as JSON.parse of one string literal holding its JSON text,
// because both engines read a JSON text several times faster than the same value as an object
// literal (about 7 MB in words.js); the constant, its value and the file's role are the same.

// The constant as a statement of its own, ending in a line end.
export function constStatement(name, value) {
  return `const ${name} = JSON.parse(${singleQuoted(JSON.stringify(value))});\n`;
}

// A script of one or more constants, in the order given: [[name, value], ...].
export function dataScript(...constants) {
  return constants.map(([name, value]) => constStatement(name, value)).join('');
}

// The text as a single-quoted JavaScript string literal. Besides the backslash and the quote, the
// line terminators are escaped: a raw one inside a literal is a syntax error in older engines
// (U+2028 and U+2029) or in every engine (line feed and carriage return).
export function singleQuoted(text) {
  return "'" + text.replace(/[\\'\n\r\u2028\u2029]/g, (c) => ESCAPES[c]) + "'";
}

const ESCAPES = {
  '\\': '\\\\',
  "'": "\\'",
  '\n': '\\n',
  '\r': '\\r',
  '\u2028': '\\u2028',
  '\u2029': '\\u2029',
};
