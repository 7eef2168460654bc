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

// ---- AI search: settings, the AI bridge's page layer, answer rendering, the AI tab ----

const AI_CONFIG_KEY = 'deepseekConfig';
const AI_DEFAULT_MODEL = 'deepseek-flash';
const AI_MATCH_LIMIT = 100; // local matches sent along with an AI tab query
const AI_TAB_PROMPT = '你是英语词汇助手。请用简洁中文回答查询，并优先指出考点词性和常见义。查询：';
const AI_NO_KEY = '请先在账号页设置 DeepSeek API Key';
const AI_FAILED = 'AI 搜索请求失败';

// Pending AI calls by request id, apart from the cloud calls.
const aiRequests = new Map();
let aiRequestNumber = 0;

// The settings are shared by every profile. A stored object is used as it stands.
function loadAiConfig() {
  return readRecord(AI_CONFIG_KEY) || { endpoint: AI_URL, model: AI_DEFAULT_MODEL, key: '' };
}

function storeAiConfig(config) {
  localStorage.setItem(AI_CONFIG_KEY, JSON.stringify(config));
}

function textField(value) {
  return typeof value === 'string' ? value : '';
}

// The key leaves the device only here, as the Bearer token of the request.
function askDeepSeek(prompt) {
  return new Promise((resolve, reject) => {
    const config = loadAiConfig();
    const key = textField(config.key);
    if (!key) throw new Error(AI_NO_KEY);
    if (!window.Ai) throw new Error('当前版本不支持 AI 搜索');
    const id = ++aiRequestNumber;
    aiRequests.set(id, { resolve, reject });
    try {
      Ai.request(id, config.endpoint, key, config.model, prompt);
    } catch (error) {
      aiRequests.delete(id);
      throw error;
    }
  }).then(answerOf);
}

function answerOf(body) {
  const choice = Array.isArray(body.choices) && isPlainObject(body.choices[0]) ? body.choices[0] : {};
  const message = isPlainObject(choice.message) ? choice.message : {};
  return textField(message.content) || textField(choice.text) || 'AI 没有返回内容';
}

function aiResponse(id, status, text) {
  const pending = aiRequests.get(id);
  if (!pending) return;
  aiRequests.delete(id);
  let body = {};
  try {
    const parsed = JSON.parse(text);
    if (isPlainObject(parsed)) body = parsed;
  } catch (_) {
    // not JSON: an empty answer
  }
  if (status >= 200 && status <= 299) {
    pending.resolve(body);
    return;
  }
  const error = isPlainObject(body.error) ? textField(body.error.message) : textField(body.error);
  pending.reject(Object.assign(new Error(error || AI_FAILED), { status }));
}

// Answers are untrusted text: a few markdown marks become elements, and every piece,
// markup included, goes in as text content.
const AI_HEADING = /^#{1,6}\s+/;
const AI_BULLET = /^\s*[-*+]\s+/;
const AI_TOKEN_START = /[`*]/g;
const AI_CODE = /`([^`]+)`/y;
// 1 to 3 asterisks not followed by a blank or another asterisk, the shortest inner text
// ending in a non-blank, and as many asterisks again, not followed by another.
const AI_EMPHASIS = /(\*{1,3})(?![\s*])([^*]*?\S)\1(?!\*)/y;

function renderAnswer(target, answer) {
  const lines = String(answer).replace(/\r\n?/g, '\n').split('\n');
  const out = document.createDocumentFragment();
  lines.forEach((line, k) => {
    if (k) out.append('\n');
    out.append(answerLine(line));
  });
  target.replaceChildren(out);
  target.scrollTop = 0;
}

function answerLine(line) {
  const heading = AI_HEADING.test(line);
  const text = line.replace(AI_HEADING, '').replace(AI_BULLET, '• ');
  const element = document.createElement(heading ? 'b' : 'span');
  let plainFrom = 0;
  AI_TOKEN_START.lastIndex = 0;
  for (let m = AI_TOKEN_START.exec(text); m; m = AI_TOKEN_START.exec(text)) {
    const token = inlineToken(text, m.index);
    if (!token) continue;
    element.append(text.slice(plainFrom, m.index), token.node);
    plainFrom = AI_TOKEN_START.lastIndex = m.index + token.length;
  }
  element.append(text.slice(plainFrom));
  return element;
}

// The code form is tried before the emphasis form at every position.
function inlineToken(text, at) {
  AI_CODE.lastIndex = at;
  const code = AI_CODE.exec(text);
  if (code) return { node: textElement('code', code[1]), length: code[0].length };
  AI_EMPHASIS.lastIndex = at;
  const emphasis = AI_EMPHASIS.exec(text);
  if (emphasis) {
    const tag = emphasis[1].length === 1 ? 'em' : 'b';
    return { node: textElement(tag, emphasis[2]), length: emphasis[0].length };
  }
  return null;
}

function textElement(tag, text) {
  const element = document.createElement(tag);
  element.textContent = text;
  return element;
}

// The local match list of the AI tab: every entry of every book, the current book first.
// A headword's rank depends only on the headword and the term, so each rank needs only
// its first AI_MATCH_LIMIT headwords, and meanings (which only ever give rank 2) are not
// read once rank 2 is full.
function aiMatches(query, current = state.book) {
  const term = query.trim().toLowerCase();
  const ranks = [[], [], []];
  const taken = new Set();
  for (let k = 0; k < books.length; k++) {
    const b = (current + k) % books.length;
    const entries = books[b];
    for (let i = 0; i < entries.length; i++) {
      const w = entries[i][0].toLowerCase();
      let rank;
      if (w.includes(term)) rank = w === term ? 0 : w.startsWith(term) ? 1 : 2;
      else if (ranks[2].length < AI_MATCH_LIMIT && meaningHas(b, i, term)) rank = 2;
      else continue;
      if (ranks[rank].length >= AI_MATCH_LIMIT || taken.has(w)) continue;
      taken.add(w);
      ranks[rank].push([b, i]);
    }
  }
  return ranks.flat().slice(0, AI_MATCH_LIMIT)
    .map(([b, i]) => books[b][i][0] + '：' + displayMeanings(b, i).join('；'))
    .join('\n');
}

// A plain loop: this runs for nearly every entry of every book on a query that no headword holds.
function meaningHas(b, i, term) {
  const lines = displayMeanings(b, i);
  for (let k = 0; k < lines.length; k++) if (lines[k].includes(term)) return true;
  return false;
}

function aiTabPrompt(query) {
  return AI_TAB_PROMPT + query + '\n本地匹配候选：\n' + aiMatches(query);
}

// The AI tab's elements while it is drawn.
const aiTab = { field: null, status: null, result: null };

function aiSearchView() {
  tab(3);
  page.innerHTML = '<div class="account ai-search-page">'
    + '<h2>AI 搜索</h2>'
    + '<p>输入单词、中文意思或问题，DeepSeek 会结合各词书的匹配结果回答。</p>'
    + '<input id="ai-query" type="search" placeholder="例如：表示‘撤销’的四级词，或 intensive 的区别" autocomplete="off">'
    + '<div class="row"><button type="button" id="ai-run" class="primary">开始搜索</button>'
    + '<button type="button" id="ai-config">AI 搜索设置</button></div>'
    + '<div id="ai-status" role="status"></div>'
    + '<div id="ai-result" class="detail ai-result" hidden></div>'
    + '</div>';
  aiTab.field = page.querySelector('#ai-query');
  aiTab.status = page.querySelector('#ai-status');
  aiTab.result = page.querySelector('#ai-result');
  refreshAiHint();
  page.querySelector('#ai-config').addEventListener('click', showAiSettings);
  page.querySelector('#ai-run').addEventListener('click', runAiSearch);
  aiTab.field.addEventListener('keydown', aiQueryKey);
}

// Enter that confirms an input-method candidate is not a search.
function aiQueryKey(event) {
  if (event.key === 'Enter' && !event.isComposing) runAiSearch();
}

// Runs are not serialised: each writes its own answer and status when it ends, as long
// as the tab it started on is still drawn.
function runAiSearch() {
  const { field, status, result } = aiTab;
  const query = field.value.trim();
  if (!query) {
    status.textContent = '请输入查询内容';
    return;
  }
  status.textContent = 'AI 搜索中…';
  result.hidden = true;
  askDeepSeek(aiTabPrompt(query)).then((answer) => {
    if (!result.isConnected) return;
    renderAnswer(result, answer);
    result.hidden = false;
    status.textContent = '搜索完成';
  }, (error) => {
    if (status.isConnected) status.textContent = (error && error.message) || AI_FAILED;
  });
}

function refreshAiHint() {
  const status = document.getElementById('ai-status');
  if (!status) return;
  status.textContent = textField(loadAiConfig().key).trim() ? '' : '请先在设置中填写 API Key。';
}

function isWebAddress(text) {
  try {
    const url = new URL(text);
    return url.protocol === 'http:' || url.protocol === 'https:';
  } catch (_) {
    return false;
  }
}

function showAiSettings() {
  const config = loadAiConfig();
  const dialog = document.createElement('dialog');
  dialog.className = 'update-panel account';
  dialog.setAttribute('aria-label', 'AI 搜索设置');
  dialog.innerHTML = '<div class="row"><b>DeepSeek AI 搜索</b><button type="button" class="close">关闭</button></div>'
    + '<p>API Key 只保存在本机，不会上传到岚笺服务器。建议使用权限受限、额度受控的 Key。</p>'
    + '<label for="ai-endpoint">API 地址（OpenAI 兼容）</label><input id="ai-endpoint" type="url"'
    + (window.desktop ? ' readonly' : '') + '>'
    + '<label for="ai-model">模型名称</label><input id="ai-model" placeholder="' + esc(AI_DEFAULT_MODEL) + '">'
    + '<label for="ai-key">API Key</label><input id="ai-key" type="password" autocomplete="off">'
    + '<button type="button" id="ai-save">保存设置</button>'
    + '<output role="status">保存后可在选词 / 搜索中点击 AI 搜索。</output>';
  // Values go in as properties, so the key never stands in the markup. A stored object
  // without an address shows the default one: on the desktop the field is read-only,
  // and an empty one could never be saved.
  dialog.querySelector('#ai-endpoint').value = typeof config.endpoint === 'string' ? config.endpoint : AI_URL;
  dialog.querySelector('#ai-model').value = textField(config.model);
  dialog.querySelector('#ai-key').value = textField(config.key);
  dialog.addEventListener('close', () => dialog.remove());
  dialog.querySelector('.close').addEventListener('click', () => dialog.close());
  dialog.querySelector('#ai-save').addEventListener('click', () => saveAiSettings(dialog));
  document.body.append(dialog);
  dialog.showModal();
}

function saveAiSettings(dialog) {
  const value = (id) => dialog.querySelector(id).value.trim();
  const status = dialog.querySelector('output');
  const endpoint = value('#ai-endpoint');
  if (!isWebAddress(endpoint)) {
    status.textContent = 'API 地址格式不正确';
    return;
  }
  storeAiConfig({ endpoint, model: value('#ai-model') || AI_DEFAULT_MODEL, key: value('#ai-key') });
  refreshAiHint();
  status.textContent = '已保存到本机';
}
