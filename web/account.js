'use strict';
// Study record: the profile key, loading with its normalisation and one-time
// migrations, writing with per-book position versions, and the learned sets.

// The cloud service's origin and the AI service's chat-completions address, written in
// by the build (LANJIAN_CLOUD_ORIGIN, LANJIAN_AI_URL); the relay forwards to the same two.
const BASE = '@LANJIAN_CLOUD_ORIGIN@';
const AI_URL = '@LANJIAN_AI_URL@';

// The origin under which an earlier page kept its records. Only read, never written.
const LEGACY_ORIGIN = 'http://127.0.0.1:8080';
const DATE_KEY_PATTERN = /^\d{4}-\d{2}-\d{2}$/;

// The signed-in account; null while nobody is signed in (guest mode).
let session = null;
// Debounce timer of the cloud sync that a save starts.
let syncTimer = null;
const SYNC_DEBOUNCE_MS = 650;

function studyKey(account = session) {
  return account ? 'study:' + account.base + ':' + account.id : 'study';
}

function legacyKey(account) {
  return 'study:' + LEGACY_ORIGIN + ':' + account.id;
}

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// A stored text that is not a JSON object counts as no record: the page opens
// with a fresh record instead of failing on every start.
function readRecord(key) {
  const text = localStorage.getItem(key);
  if (text === null) return null;
  try {
    const value = JSON.parse(text);
    return isPlainObject(value) ? value : null;
  } catch (_) {
    return null;
  }
}

function isEntry(b, i) {
  return Number.isInteger(b) && b >= 0 && b < books.length &&
         Number.isInteger(i) && i >= 0 && i < books[b].length;
}

function unionDays(record, legacy) {
  if (!isPlainObject(record.days)) record.days = {};
  if (!isPlainObject(legacy.days)) return;
  for (const date of Object.keys(legacy.days)) {
    const extra = legacy.days[date];
    if (!DATE_KEY_PATTERN.test(date) || !Array.isArray(extra)) continue;
    const mine = Array.isArray(record.days[date]) ? record.days[date] : [];
    const merged = mine.slice();
    for (const key of extra) if (!merged.includes(key)) merged.push(key);
    record.days[date] = merged;
  }
}

function normaliseDays(days) {
  const out = {};
  if (!isPlainObject(days)) return out;
  for (const date of Object.keys(days)) {
    if (!DATE_KEY_PATTERN.test(date) || !Array.isArray(days[date])) continue;
    const keys = [];
    for (const key of days[date]) {
      if (typeof key === 'string' && !keys.includes(key)) keys.push(key);
    }
    if (keys.length) out[date] = keys;
  }
  return out;
}

function perBook(stored, pick) {
  const list = Array.isArray(stored) ? stored : [];
  return books.map((_, b) => pick(list[b], b));
}

function remapGlossKeys(highlights) {
  const out = {};
  if (!isPlainObject(highlights)) return out;
  // Every key is looked up in the old map, so pairs that swap keep both marks.
  for (const key of Object.keys(highlights)) {
    if (!highlights[key]) continue;
    const moved = ownValue(glossMap, key);
    setOwn(out, moved === undefined ? key : moved, true);
  }
  return out;
}

function prototypeFreeCopy(map) {
  const out = Object.create(null);
  for (const key of Object.keys(map)) setOwn(out, key, map[key]);
  return out;
}

function loadStudy(key = studyKey()) {
  const stored = readRecord(key);
  const legacy = session && key === studyKey() ? readRecord(legacyKey(session)) : null;
  const record = stored || legacy || { book: 0, days: {} };

  if (stored && legacy && !stored.recoveredFromIP) unionDays(record, legacy);
  if (legacy) record.recoveredFromIP = true;
  if (legacy && !record.recoveredSyllablesFromIP) {
    record.syllables = mergeSyllableMarks(record.syllables, legacy.syllables);
    record.recoveredSyllablesFromIP = true;
  }

  if (!isEntry(record.book, 0)) record.book = 0;
  record.days = normaliseDays(record.days);
  record.pos = perBook(record.pos, (p, b) => (isEntry(b, p) ? p : 0));
  record.versions = perBook(record.versions, (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0));
  record.shuffle = perBook(record.shuffle, (s) => Boolean(s));

  if (!record.glossVersion) {
    record.highlights = remapGlossKeys(record.highlights);
    record.glossVersion = 1;
  } else if (!isPlainObject(record.highlights)) {
    record.highlights = {};
  }

  if (!Array.isArray(record.undoHistory)) {
    record.undoHistory = record.undoRemember ? [record.undoRemember] : [];
  }
  record.undoHistory = record.undoHistory.filter(isPlainObject);
  delete record.undoRemember;

  if ('bookmarks' in record && !isPlainObject(record.bookmarks)) delete record.bookmarks;
  if ('syllables' in record) {
    if (isPlainObject(record.syllables)) record.syllables = prototypeFreeCopy(record.syllables);
    else delete record.syllables;
  }
  return record;
}

// Versions are compared with what is stored, so positions that a sync wrote
// together with their remote versions do not count as local moves.
function persistStudy() {
  const stored = loadStudy();
  const now = Date.now();
  for (let b = 0; b < books.length; b++) {
    if (stored.pos[b] !== state.pos[b]) {
      state.versions[b] = Math.max(now, Math.max(state.versions[b], stored.versions[b]) + 1);
    }
  }
  localStorage.setItem(studyKey(), JSON.stringify(state));
}

// The one storage writer of the study record; returns whether the record was stored. A refused
// write (storage full) leaves the change in memory, which stays authoritative: the page goes on,
// the next write that succeeds stores the whole record, and a sync still carries the change off
// the device.
function storeStudy() {
  try {
    persistStudy();
    return true;
  } catch (_) {
    return false;
  }
}

function save() {
  storeStudy();
  scheduleSync();
}

// A burst of saves gives one sync; with nobody signed in there is nothing to send.
function scheduleSync() {
  if (!session) return;
  clearTimeout(syncTimer);
  syncTimer = setTimeout(syncStudy, SYNC_DEBOUNCE_MS);
}

function dateKey() {
  const d = new Date();
  return zeroPad(d.getFullYear(), 4) + '-' + zeroPad(d.getMonth() + 1) + '-' + zeroPad(d.getDate());
}

function refreshLearned() {
  for (const set of learned) set.clear();
  for (const date of Object.keys(state.days)) {
    for (const key of state.days[date]) {
      const [b, i] = String(key).split('-').map(Number);
      if (isEntry(b, i)) learned[b].add(i);
    }
  }
  refreshPickerLearned();
}

function validBoundaries(word, list) {
  const chars = Array.from(word);
  return list.filter((k) => Number.isInteger(k) && k > 0 && k < chars.length &&
                            chars[k - 1] !== ' ' && chars[k] !== ' ');
}

function mergeSyllableMarks(target, source) {
  const out = Object.create(null);
  if (target && typeof target === 'object') {
    for (const word of Object.keys(target)) setOwn(out, word, target[word]);
  }
  if (source && typeof source === 'object') {
    for (const word of Object.keys(source)) {
      if (!Array.isArray(source[word])) continue;
      const valid = validBoundaries(word, source[word]);
      if (!valid.length) continue;
      const held = ownValue(out, word);
      const mine = Array.isArray(held) ? held : [];
      setOwn(out, word, Array.from(new Set([...mine, ...valid])).sort((a, c) => a - c));
    }
  }
  return out;
}
