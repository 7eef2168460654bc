'use strict';
// Syllable marks on the study page's headword: letters with gap buttons between them. A tap
// between two letters toggles that boundary; the marks are kept per headword text in
// state.syllables and stored with persistStudy (they never leave the device).

// Tap matching: the gap buttons let pointer events pass through, so a tap on the heading is
// matched to the nearest gap by geometry.
const SYLLABLE_TAP_SLOP = 8;       // a release further than this from its press is not a tap
const SYLLABLE_GAP_REACH_Y = 5;    // a gap's box counts this far above and below itself
const SYLLABLE_GAP_REACH_X = 10;   // the nearest gap centre must lie closer than this

// Turns the study page's headword into letters with gap buttons. The headword's state lives in
// one object, handed to the functions below: the word, its characters, the marked boundaries,
// the gap buttons and the press in progress.
function renderSyllableWord(word) {
  const heading = page.querySelector('h1');
  if (!heading) return;
  const chars = Array.from(word);
  if (chars.length < 2) return;
  const syl = {
    word, chars, heading,
    marked: new Set(storedSyllables(word)),
    gaps: [],
    gapAt: new Set(), // the boundaries that have a gap button
    press: null,      // the primary pointer's press on the heading: { id, x, y }
  };
  heading.className = 'syllable-word';
  heading.textContent = '';
  chars.forEach((ch, i) => addSyllableUnit(syl, ch, i));
  heading.addEventListener('pointerdown', (e) => noteSyllablePress(syl, e));
  heading.addEventListener('pointercancel', () => { syl.press = null; });
  heading.addEventListener('pointerup', (e) => matchSyllableTap(syl, e));
  showSyllables(syl);
}

// One letter and, when a letter follows it, the gap button between them.
function addSyllableUnit(syl, ch, i) {
  const { chars, heading } = syl;
  if (ch === ' ') {
    heading.appendChild(document.createTextNode(' '));
    return;
  }
  if (i > 0 && chars[i - 1] !== ' ') heading.appendChild(document.createElement('wbr'));
  const unit = document.createElement('span');
  unit.className = 'syllable-unit';
  unit.textContent = ch;
  const next = chars[i + 1];
  if (next !== undefined && next !== ' ') {
    const gap = document.createElement('button');
    gap.type = 'button';
    gap.className = 'syllable-gap';
    gap.setAttribute('aria-label', '标记 ' + ch + ' 和 ' + next + ' 之间');
    gap.dataset.boundary = String(i + 1);
    // Pointer taps reach the heading's tap matching; only a keyboard activation (detail 0)
    // toggles here, so one tap never toggles twice.
    gap.addEventListener('click', (e) => {
      if (e.detail === 0) toggleSyllable(syl, i + 1);
    });
    unit.appendChild(gap);
    syl.gaps.push(gap);
    syl.gapAt.add(i + 1);
  }
  heading.appendChild(unit);
}

function showSyllables(syl) {
  const { chars, gaps, gapAt, marked } = syl;
  for (const gap of gaps) {
    gap.setAttribute('aria-pressed', marked.has(Number(gap.dataset.boundary)) ? 'true' : 'false');
  }
  // Only a character followed by a marked gap gets a slash: a stored number that names no
  // gap of this word (next to a space, past its end) shows nothing.
  let label = '';
  chars.forEach((ch, i) => {
    label += ch;
    if (gapAt.has(i + 1) && marked.has(i + 1)) label += '/';
  });
  syl.heading.setAttribute('aria-label', label);
}

function toggleSyllable(syl, k) {
  const { marked, word } = syl;
  if (marked.has(k)) marked.delete(k);
  else marked.add(k);
  if (!state.syllables) state.syllables = Object.create(null);
  if (marked.size) {
    // An own data property, so a headword such as "constructor" or "__proto__" never touches
    // the map's built-ins.
    setOwn(state.syllables, word, Array.from(marked).sort((a, b) => a - b));
  } else {
    delete state.syllables[word];
  }
  storeStudy();
  showSyllables(syl);
}

// Only the primary pointer's main button notes a press. A second finger leaves the noted press
// alone; another button of the same pointer starts a new press, which notes nothing.
function noteSyllablePress(syl, e) {
  if (e.isPrimary && e.button === 0) syl.press = { id: e.pointerId, x: e.clientX, y: e.clientY };
  else if (syl.press && syl.press.id === e.pointerId) syl.press = null;
}

// A release close to its press toggles the nearest gap, when one lies close enough.
function matchSyllableTap(syl, e) {
  const p = syl.press;
  syl.press = null;
  if (!p || e.pointerId !== p.id) return;
  if (Math.hypot(e.clientX - p.x, e.clientY - p.y) > SYLLABLE_TAP_SLOP) return;
  let best = null;
  let bestDistance = Infinity;
  for (const gap of syl.gaps) { // left to right, so on equal distance the left gap stays
    const r = gap.getBoundingClientRect();
    if (e.clientY < r.top - SYLLABLE_GAP_REACH_Y || e.clientY > r.bottom + SYLLABLE_GAP_REACH_Y) continue;
    const d = Math.abs(r.left + r.width / 2 - p.x);
    if (d < bestDistance) {
      best = gap;
      bestDistance = d;
    }
  }
  if (best && bestDistance < SYLLABLE_GAP_REACH_X) toggleSyllable(syl, Number(best.dataset.boundary));
}

// The stored boundaries of a headword; a value that is not a list reads as no marks.
function storedSyllables(word) {
  const list = ownValue(state.syllables, word);
  return Array.isArray(list) ? list.filter((k) => Number.isInteger(k)) : [];
}
