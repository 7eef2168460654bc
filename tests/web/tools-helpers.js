'use strict';
// Helpers of the study-tools tests, on top of the shared harness: a wider default window and a
// guest record builder.

const { useBrowser, stored } = require('./harness');

// The shared harness for this file, opening 900 x 900 windows unless a test names a size.
function suite() {
  return useBrowser({ viewport: { width: 900, height: 900 } });
}

// A guest study record with the given book and position (other fields are normalised on load).
function record(book, index, extra = {}) {
  const pos = new Array(23).fill(0);
  pos[book] = index;
  return { book, pos, ...extra };
}

module.exports = { suite, record, stored };
