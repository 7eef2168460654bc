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
// The largest version the cloud service holds exactly (2^53 - 1); it clamps larger ones to this.
const MAX_VERSION = Number.MAX_SAFE_INTEGER;
// An unreadable record is kept under its profile key + this + the time it was set aside.
const DAMAGED_INFIX = ':damaged:';

// What the page has to tell the learner about local storage: the backup key of an unreadable
// record set aside since the study page last showed it ('' when none), and whether the last
// write of the study record was refused.
const storageNotice = { setAside: '', full: false };

// Guest mode: studying on the guest record by choice, with a stored account kept aside.
let guestMode = localStorage.getItem('studyMode') === 'guest';
// The signed-in session record; null in guest mode and while signed out.
let session = guestMode ? null : savedAccount();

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
  return text === null ? null : parseObject(text);
}

// The JSON object a text holds, or null for anything else (other JSON values, no JSON at all).
function parseObject(text) {
  try {
    const value = JSON.parse(text);
    return isPlainObject(value) ? value : null;
  } catch (_) {
    return null;
  }
}

// The record stored under a profile key, or null. An unreadable text is first kept under a
// backup key of its own, before anything can be written over it. When storage refuses the
// backup, strict throws (a write must not go on over the only copy); otherwise the next write
// tries again.
function readProfileRecord(key, strict) {
  const text = localStorage.getItem(key);
  if (text === null) return null;
  const record = parseObject(text);
  if (record !== null) return record;
  try {
    setAsideDamaged(key, text);
  } catch (err) {
    if (strict) throw err;
  }
  return null;
}

// A text already kept is not kept twice, and no backup is ever written over.
function setAsideDamaged(key, text) {
  const prefix = key + DAMAGED_INFIX;
  for (let n = 0; n < localStorage.length; n++) {
    const held = localStorage.key(n);
    if (held.startsWith(prefix) && localStorage.getItem(held) === text) return;
  }
  let backup = prefix + new Date().toISOString();
  for (let n = 2; localStorage.getItem(backup) !== null; n++) backup = prefix + new Date().toISOString() + '-' + n;
  localStorage.setItem(backup, text);
  storageNotice.setAside = backup;
}

// A position version as every device and the service read it alike: an integer 0..2^53 - 1. Any
// other number is no version at all, since one beyond the range would outrank every later move.
function isVersion(v) {
  return Number.isInteger(v) && v >= 0 && v <= MAX_VERSION;
}

function isEntry(b, i) {
  return Number.isInteger(b) && b >= 0 && b < books.length &&
         Number.isInteger(i) && i >= 0 && i < books[b].length;
}

// A day list joined with another: its own keys in their order, then the other's new ones.
function joinKeys(mine, extra) {
  const merged = Array.from(new Set(mine));
  const seen = new Set(merged);
  for (const key of extra) {
    if (!seen.has(key)) {
      seen.add(key);
      merged.push(key);
    }
  }
  return merged;
}

function unionDays(record, legacy) {
  if (!isPlainObject(record.days)) record.days = {};
  if (!isPlainObject(legacy.days)) return;
  for (const date of Object.keys(legacy.days)) {
    const extra = legacy.days[date];
    if (!DATE_KEY_PATTERN.test(date) || !Array.isArray(extra)) continue;
    const mine = Array.isArray(record.days[date]) ? record.days[date] : [];
    record.days[date] = joinKeys(mine, extra);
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

// strict: throw when an unreadable stored record cannot be set aside (see readProfileRecord).
function loadStudy(key = studyKey(), { strict = false } = {}) {
  const stored = readProfileRecord(key, strict);
  const legacy = session && key === studyKey() ? readRecord(legacyKey(session)) : null;
  const record = stored || legacy || { book: 0, days: {} };

  if (stored && legacy && !stored.recoveredFromIP) unionDays(record, legacy);
  if (legacy) record.recoveredFromIP = true;
  if (legacy && !record.recoveredSyllablesFromIP) {
    record.syllables = mergeSyllableMarks(record.syllables, legacy.syllables);
    record.recoveredSyllablesFromIP = true;
  }
  return normaliseStudy(record);
}

// Brings a parsed record into the shape the page works with; fields it does not know stay as they are.
function normaliseStudy(record) {
  if (!isEntry(record.book, 0)) record.book = 0;
  record.days = normaliseDays(record.days);
  record.pos = perBook(record.pos, (p, b) => (isEntry(b, p) ? p : 0));
  record.versions = perBook(record.versions, (v) => (isVersion(v) ? v : 0));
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
  if ('reviews' in record) {
    if (isPlainObject(record.reviews)) record.reviews = validReviews(record.reviews);
    else delete record.reviews;
  }
  if ('syllables' in record) {
    if (isPlainObject(record.syllables)) record.syllables = prototypeFreeCopy(record.syllables);
    else delete record.syllables;
  }
  return record;
}

// Versions are compared with what is stored, so positions that a sync wrote
// together with their remote versions do not count as local moves.
function persistStudy() {
  const stored = loadStudy(studyKey(), { strict: true });
  const now = Date.now();
  for (let b = 0; b < books.length; b++) {
    if (stored.pos[b] !== state.pos[b]) {
      state.versions[b] = Math.min(MAX_VERSION, Math.max(now, Math.max(state.versions[b], stored.versions[b]) + 1));
    }
  }
  localStorage.setItem(studyKey(), JSON.stringify(state));
}

// The one storage writer of the study record; returns whether the record was stored. A refused
// write (storage full) leaves the change in memory, which stays authoritative: the page goes on,
// the next write that succeeds stores the whole record, and a sync still carries the change off
// the device.
function storeStudy() {
  let stored = true;
  try {
    persistStudy();
  } catch (_) {
    stored = false;
  }
  if (storageNotice.full !== !stored) {
    storageNotice.full = !stored;
    showStorageNotice();
  }
  return stored;
}

function save() {
  storeStudy();
  scheduleSync();
}

function dateKey(d = new Date()) {
  return zeroPad(d.getFullYear(), 4) + '-' + zeroPad(d.getMonth() + 1) + '-' + zeroPad(d.getDate());
}

// The learned sets, one per book: the entries that some day list holds. A book's set is filled
// from the day lists when it is first read after a refresh, so the first word waits only for its
// own book's, however many words the record holds. The sets themselves stay the same objects.
const learnedFill = { sets: [], stale: [] };

function learnedSets() {
  const list = [];
  books.forEach((_, b) => {
    learnedFill.sets[b] = new Set();
    learnedFill.stale[b] = true;
    Object.defineProperty(list, b, { enumerable: true, get: () => filledLearned(b) });
  });
  return list;
}

function filledLearned(b) {
  const set = learnedFill.sets[b];
  if (!learnedFill.stale[b]) return set;
  learnedFill.stale[b] = false;
  set.clear();
  for (const date of Object.keys(state.days)) {
    for (const key of state.days[date]) {
      const [kb, i] = wordKeyParts(key);
      if (kb === b && isEntry(kb, i)) set.add(i);
    }
  }
  return set;
}

// The numbers before the first hyphen and between the first and the second, as
// key.split('-').map(Number) gives them, without making the pieces: a record may hold tens of
// thousands of keys.
function wordKeyParts(key) {
  const text = String(key);
  const first = text.indexOf('-');
  if (first < 0) return [Number(text), NaN];
  const second = text.indexOf('-', first + 1);
  return [Number(text.slice(0, first)), Number(text.slice(first + 1, second < 0 ? text.length : second))];
}

function refreshLearned() {
  learnedFill.stale.fill(true);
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

// ---- Cloud request bridge: the page layer ----

const NO_CONNECTION = '无法连接服务器，请检查 HTTPS 地址或网络';
const OLDER_SERVICE = '服务器需要升级至岚笺 3.0';

// Pending cloud calls by request id, each { resolve, reject }; ids only grow.
const requests = new Map();
let requestNumber = 0;
// The connection probe's last result, shown beside the sign-in form's title.
let onlineLabel = '连接中…';

// fromService: the message is the service's own text (the `error` of its answer).
function cloudError(message, status, fromService = false) {
  const error = new Error(message);
  error.status = status;
  error.fromService = fromService;
  return error;
}

// Resolves with the service's JSON object, or rejects with an error carrying the text for
// the learner and the HTTP status (0 when nothing came back).
function callCloud(account, path, data = {}) {
  return new Promise((resolve, reject) => {
    if (!window.Cloud) {
      reject(cloudError('连接服务不可用', 0));
      return;
    }
    const id = ++requestNumber;
    requests.set(id, { resolve, reject });
    try {
      window.Cloud.request(id, account.base, path, account.token || '', JSON.stringify(data));
    } catch (err) {
      requests.delete(id);
      reject(err);
    }
  });
}

function cloudResponse(id, status, text) {
  const pending = requests.get(id);
  if (!pending) return;
  requests.delete(id);
  // An unreadable body counts as an empty object.
  const body = parseObject(text) || {};
  if (status >= 200 && status <= 299) pending.resolve(body);
  else if (isText(body.error)) pending.reject(cloudError(body.error, status, true));
  else pending.reject(cloudError(NO_CONNECTION, status));
}

function explain(error) {
  return error && error.status === 404 ? OLDER_SERVICE : error.message;
}

// Signed in, a sync tells more than a probe; otherwise ask the service whether it is there.
async function connect() {
  if (session) {
    syncStudy();
    return;
  }
  try {
    await callCloud({ base: BASE }, '/api/info');
    onlineLabel = '已连接';
  } catch (err) {
    onlineLabel = err.status === 401 || err.status === 404 ? '已连接 · 服务端待升级' : '暂时离线';
  }
  const note = document.getElementById('online');
  if (note) note.textContent = onlineLabel;
}

// ---- Sessions: signed in, guest, signed out ----

function savedAccount() {
  const record = readRecord('cloudSession');
  return record && record.base === BASE ? record : null;
}

function setSession(account) {
  guestMode = false;
  localStorage.removeItem('studyMode');
  if (account) localStorage.setItem('cloudSession', JSON.stringify(account));
  else localStorage.removeItem('cloudSession');
  loadActiveProfile(account);
}

// A sync already waiting for its answer drops it, because `session` is no longer its account.
function loadActiveProfile(account) {
  clearTimeout(pendingSync);
  pendingSync = null;
  syncStatus = '等待同步';
  session = account;
  state = loadStudy();
  refreshLearned();
  refreshRememberNotice();
}

function enterGuestMode() {
  guestMode = true;
  localStorage.setItem('studyMode', 'guest');
  loadActiveProfile(null);
  accountView();
}

function storeSession() {
  localStorage.setItem('cloudSession', JSON.stringify(session));
}

function isText(value) {
  return typeof value === 'string' && value !== '';
}

function firstLetter(name) {
  return (Array.from(String(name))[0] || '').toUpperCase();
}

// ---- Account tab ----

// Rows whose views live in other scripts open them once those scripts provide them.
function openIfThere(name) {
  return () => {
    if (typeof window[name] === 'function') window[name]();
  };
}

function accountView() {
  renderAccount();
  const prefs = page.querySelector('.prefs');
  if (!session) {
    prefs.append(rowButton('user', '账号管理', guestSettingsView, 'guest-settings'),
                 rowButton('import', '找回音节线', recoverSyllablesView, 'recover-syllables'));
  }
  prefs.append(rowButton('info', '使用说明', openIfThere('showUserGuide')),
               rowButton('spark', 'AI 搜索设置', openIfThere('showAiSettings')),
               rowButton('sound', '发音来源', openIfThere('showRecordingCredits')));
  addAppearanceRow(prefs);
  addRetentionRow(prefs);
  addBackupRows(prefs);
}

function renderAccount() {
  tab(2);
  if (guestMode) guestAccountView();
  else if (!session) authView(false);
  else signedInHubView();
}

function guestSettingsView() {
  addPenSettings(subview('账号管理', accountView, ''));
}

// After a sign-in the hub says once when the guest record holds words this account does not.
const guestHint = { pending: false };

// How many word keys the guest record's day lists hold that the current record's do not.
function guestOnlyWords() {
  if (localStorage.getItem('study') === null) return 0;
  const mine = new Set(Object.values(state.days).flat());
  const guest = new Set(Object.values(loadStudy('study').days).flat());
  let n = 0;
  for (const key of guest) if (!mine.has(key)) n++;
  return n;
}

function showGuestHint() {
  if (!guestHint.pending) return;
  guestHint.pending = false;
  const n = guestOnlyWords();
  if (!n) return;
  const hint = document.createElement('p');
  hint.className = 'note guest-hint';
  hint.textContent = '这台设备的游客记录里有 ' + n + ' 个本账号没有的单词，可合并到本账号。';
  const open = document.createElement('button');
  open.type = 'button';
  open.className = 'text';
  open.textContent = '恢复游客记录';
  open.addEventListener('click', restoreGuestView);
  hint.append(open);
  page.querySelector('.cloudline').after(hint);
}

function signedInHubView() {
  const account = session;
  page.innerHTML =
    '<main class="account hub">' +
    '<div class="identity"><div class="avatar">' + esc(firstLetter(account.name)) + '</div><div>' +
    '<h1 id="account-name">' + esc(account.name) + '</h1>' +
    '<small>' + (account.admin === true ? '最高管理员' : '岚笺账号') + ' · 自动同步已开启</small></div></div>' +
    '<div class="cloudline">' + icon('cloud') + '<span class="sync-status" role="status"></span>' +
    '<button type="button" id="sync-now">' + icon('refresh') + '<span>立即同步</span></button></div>' +
    '<div class="rows"></div><div class="prefs"></div>' +
    (account.admin === true ? '<button type="button" id="manage">管理用户</button><ul id="users"></ul>' : '') +
    '<button type="button" id="logout">退出登录</button></main>';
  page.querySelector('.sync-status').textContent = syncStatus;
  page.querySelector('.rows').append(
    rowButton('user', '账号管理', profileView, 'profile'),
    rowButton('friends', '好友', friendsView, 'friends'),
    rowButton('import', '恢复游客记录', restoreGuestView, 'import-local'),
    rowButton('user', '切换到游客模式', enterGuestMode, 'guest-mode'),
    rowButton('import', '找回音节线', recoverSyllablesView, 'recover-syllables'));
  page.querySelector('#sync-now').addEventListener('click', () => syncStudy());
  page.querySelector('#logout').addEventListener('click', logout);
  const manage = page.querySelector('#manage');
  if (manage) manage.addEventListener('click', listUsers);
  showGuestHint();
  loadBadge();
}

async function logout(event) {
  const button = event.currentTarget;
  button.disabled = true;
  if (rememberWait() > 0 && !confirm('最近记住的词尚在撤销期，退出后将在下次登录时同步。继续退出？')) {
    button.disabled = false;
    return;
  }
  const account = session;
  try {
    await callCloud(account, '/api/logout');
  } catch (_) {
    // the local sign-out happens also when the service cannot be reached
  }
  if (session !== account) return;
  setSession(null);
  accountView();
}

// The administrator's user list, rebuilt whole after every change.
async function listUsers() {
  if (!page.querySelector('#users')) return;
  let answer;
  try {
    answer = await callCloud(session, '/api/admin/users');
  } catch (err) {
    showSyncStatus(err.message);
    return;
  }
  const list = page.querySelector('#users');
  if (!list) return;
  const users = Array.isArray(answer.users) ? answer.users.filter(isPlainObject) : [];
  list.innerHTML = users.map((user) =>
    '<li><span>' + esc(user.name) + ' · ' + (user.admin ? '最高管理员' : user.disabled ? '已停用' : '正常') +
    '</span>' + (user.admin ? '' : '<button type="button">' + (user.disabled ? '启用' : '停用') + '</button>') +
    '</li>').join('');
  list.querySelectorAll('li').forEach((item, n) => {
    const button = item.querySelector('button');
    if (button) button.addEventListener('click', () => switchUser(button, users[n]));
  });
}

async function switchUser(button, user) {
  button.disabled = true;
  try {
    await callCloud(session, '/api/admin/status', { id: user.id, disabled: !user.disabled });
  } catch (err) {
    showSyncStatus(err.message);
    button.disabled = false;
    return;
  }
  listUsers();
}

function guestAccountView() {
  const saved = savedAccount();
  page.innerHTML =
    '<main class="account hub">' +
    '<div class="identity"><div class="avatar">' + icon('user') + '</div><div>' +
    '<h1>游客模式</h1><small>在本机保存学习记录</small></div></div>' +
    '<div class="rows"></div><div class="prefs"></div></main>';
  const rows = page.querySelector('.rows');
  rows.append(rowButton('right', '继续背词', () => render()));
  if (saved) rows.append(rowButton('user', '切回 ' + saved.name, () => resumeAccount(saved), 'resume-account'));
  rows.append(rowButton('user', saved ? '登录其他账号' : '登录或注册', leaveGuestMode));
}

function resumeAccount(record) {
  setSession(record);
  guestHint.pending = true;
  accountView();
  syncStudy();
}

// Forgets the stored account; the guest record stays the current profile.
function leaveGuestMode() {
  guestMode = false;
  localStorage.removeItem('cloudSession');
  localStorage.removeItem('studyMode');
  accountView();
}

// The sign-in or registration form while it is drawn.
const gate = { reg: false };

const USER_NAME_PATTERN = '[A-Za-z0-9_.\\-]{3,32}';

function authView(reg) {
  gate.reg = reg;
  page.innerHTML =
    '<main class="account hub gate">' +
    '<div><h1>岚笺账号</h1><span id="online"></span></div>' +
    '<form id="auth-form">' +
    '<label for="username">用户名</label>' +
    '<input id="username" name="username" placeholder="3–32 位字母、数字或 ._-" required minlength="3" ' +
    'maxlength="32" pattern="' + USER_NAME_PATTERN + '" autocapitalize="none" autocorrect="off" ' +
    'spellcheck="false" autocomplete="username">' +
    '<label for="password">密码</label>' +
    '<input id="password" name="password" type="password" placeholder="12–128 位" required minlength="12" ' +
    'maxlength="128" autocomplete="' + (reg ? 'new-password' : 'current-password') + '">' +
    (reg ? '<label for="again">确认密码</label><input id="again" name="again" type="password" required ' +
           'minlength="12" maxlength="128" autocomplete="new-password">' : '') +
    '<p class="sync-status" role="status"></p>' +
    '<button type="submit">' + (reg ? '创建账号' : '登录') + '</button>' +
    '<button type="button" id="switch-auth">' + (reg ? '已有账号，去登录' : '注册新账号') + '</button>' +
    '<button type="button" id="use-guest">以游客身份使用</button>' +
    '</form><div class="prefs"></div></main>';
  page.querySelector('#online').textContent = onlineLabel;
  page.querySelector('.sync-status').textContent =
    reg ? '注册后自动登录，学习记录按账号分开保存。' : '登录后自动同步每日记录与词书位置。';
  page.querySelector('#auth-form').addEventListener('submit', submitAuth);
  page.querySelector('#switch-auth').addEventListener('click', () => renderAccountMode(!gate.reg));
  page.querySelector('#use-guest').addEventListener('click', enterGuestMode);
}

// The typed user name and the preference rows move into the other form; passwords do not.
function renderAccountMode(reg) {
  const name = page.querySelector('#username').value;
  const prefs = page.querySelector('.prefs');
  authView(reg);
  page.querySelector('#username').value = name;
  page.querySelector('.prefs').replaceWith(prefs);
}

function setFormBusy(form, busy) {
  for (const button of form.querySelectorAll('button')) button.disabled = busy;
}

async function submitAuth(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const reg = gate.reg;
  const status = form.querySelector('.sync-status');
  const password = form.elements.password.value;
  if (reg && form.elements.again.value !== password) {
    status.textContent = '两次输入的密码不同';
    return;
  }
  setFormBusy(form, true);
  status.textContent = reg ? '正在创建账号…' : '正在登录…';
  try {
    const answer = await callCloud({ base: BASE }, reg ? '/api/register' : '/api/login',
                                   { name: form.elements.username.value.trim(), password });
    if (!isText(answer.token) || !isText(answer.name) || !isText(answer.id)) throw cloudError('服务返回异常，请重试', 0);
    // The learner left the form, or signed in elsewhere on the page, while the answer was on its way.
    if (!form.isConnected || session) return;
    setSession({ ...answer, base: BASE });
    guestHint.pending = true;
    accountView();
    syncStudy();
  } catch (err) {
    status.textContent = err.message;
  } finally {
    setFormBusy(form, false);
  }
}

function profileView(password) {
  const changing = password === true;
  const box = subview('账号管理', accountView,
    '<div class="switch"><button type="button" id="rename"' + (changing ? '' : ' class="active"') + '>修改用户名</button>' +
    '<button type="button" id="change"' + (changing ? ' class="active"' : '') + '>修改密码</button></div>' +
    '<form id="profile-form">' +
    (changing ? '' : '<label for="newname">新用户名</label><input id="newname" required minlength="3" ' +
                     'maxlength="32" autocapitalize="none" value="' + esc(session.name) + '">') +
    '<label for="oldpass">当前密码</label><input id="oldpass" type="password" required autocomplete="current-password">' +
    (changing ? '<label for="newpass">新密码</label><input id="newpass" type="password" placeholder="12–128 位" ' +
                'required minlength="12" maxlength="128" autocomplete="new-password">' +
                '<label for="verify">确认新密码</label><input id="verify" type="password" required autocomplete="new-password">' : '') +
    '<p class="note">' + (changing ? '修改后，其他设备需重新登录。' : '修改后请用新用户名登录，学习记录和好友会保留。') + '</p>' +
    '<button type="submit">保存修改</button></form>');
  addPenSettings(box);
  box.querySelector('#rename').addEventListener('click', () => profileView(false));
  box.querySelector('#change').addEventListener('click', () => profileView(true));
  box.querySelector('#profile-form').addEventListener('submit', (event) => submitProfile(event, box, changing));
}

async function submitProfile(event, box, changing) {
  event.preventDefault();
  const form = event.currentTarget;
  const field = (id) => form.querySelector('#' + id).value;
  if (changing && field('verify') !== field('newpass')) {
    report(box, '两次输入的密码不同');
    return;
  }
  const submit = form.querySelector('button[type="submit"]');
  submit.disabled = true;
  const account = session;
  const body = changing ? { password: field('oldpass'), newPassword: field('newpass') }
                        : { password: field('oldpass'), name: field('newname').trim() };
  try {
    const answer = await callCloud(account, '/api/profile', body);
    if (session !== account) return;
    if (isText(answer.name)) account.name = answer.name;
    storeSession();
    if (!box.isConnected) return;
    accountView();
    showSyncStatus(changing ? '密码已更新' : '用户名已更新');
  } catch (err) {
    report(box, explain(err));
  } finally {
    submit.disabled = false;
  }
}

// ---- Study sync: days, book positions and review cards in step with the cloud service ----

const SYNC_DEBOUNCE_MS = 650;
const SYNC_INTERVAL_MS = 30000;

// Timer of the debounced sync, or null.
let pendingSync = null;
// A sync waits for its answer; another one asked for meanwhile runs after it.
let syncing = false;
let syncAgain = false;
// The last status text, shown whenever a sync status line is drawn.
let syncStatus = '等待同步';

// A burst of saves gives one sync; with nobody signed in there is nothing to send.
function scheduleSync() {
  if (!session) return;
  clearTimeout(pendingSync);
  pendingSync = setTimeout(() => {
    pendingSync = null;
    syncStudy();
  }, SYNC_DEBOUNCE_MS);
}

function showSyncStatus(message) {
  syncStatus = message;
  const line = page.querySelector('.sync-status');
  if (line) line.textContent = message;
}

// The day map without the words that can still be undone: they leave the device only
// once their undo window has closed.
function syncBody() {
  const days = {};
  for (const date of Object.keys(state.days)) days[date] = state.days[date].slice();
  const now = Date.now();
  for (const entry of state.undoHistory) {
    if (entry.added !== true || !(entry.until > now) || !DATE_KEY_PATTERN.test(entry.date)) continue;
    days[entry.date] = (days[entry.date] || []).filter((key) => key !== entry.key);
  }
  return { days, positions: books.map((_, b) => [state.pos[b], state.versions[b]]), reviews: syncedCards(state.reviews) };
}

async function syncStudy() {
  if (!session) return;
  if (syncing) {
    syncAgain = true;
    return;
  }
  syncing = true;
  const account = session;
  showSyncStatus('正在同步…');
  try {
    const answer = await callCloud(account, '/api/sync', syncBody());
    // Signed out, guest mode or another account meanwhile: the answer belongs to no one here.
    if (session === account) applySync(account, answer);
  } catch (err) {
    if (session === account) syncFailed(err);
  } finally {
    syncing = false;
    if (syncAgain) {
      syncAgain = false;
      scheduleSync();
    }
  }
}

function applySync(account, answer) {
  const snapshot = JSON.stringify(state);
  if (!isPlainObject(answer.days) || !Array.isArray(answer.positions)) throw cloudError('未收到同步结果', 0);
  if (isText(answer.name) && answer.name !== account.name) {
    account.name = answer.name;
    storeSession();
    const heading = page.querySelector('#account-name');
    if (heading) heading.textContent = answer.name;
  }
  mergeDays(answer.days);
  adoptPositions(answer.positions);
  // An older service answers no cards: they then stay on this device only.
  if (isPlainObject(answer.reviews) && (state.reviews || Object.keys(answer.reviews).length)) state.reviews = mergeReviews(state.reviews, cardsOfSync(answer.reviews));
  localStorage.setItem(studyKey(), JSON.stringify(state));
  refreshLearned();
  if (JSON.stringify(state) !== snapshot && !document.querySelector('dialog[open]')) {
    if (page.querySelector('main.study-page')) render();
    else if (document.querySelector('.month')) refreshHistory();
  }
  if (answer.positions.length < books.length) showSyncStatus('旧版服务端仅同步四、六级 · 其他词书记录保存在本机');
  else if (rememberWait() > 0) showSyncStatus('待撤销期结束后自动同步');
  else showSyncStatus('已同步 · ' + clockTime(new Date(), { seconds: true }));
}

// A newer position wins; the current book becomes the adopted one with the highest
// version, and only when that is above every local version.
function adoptPositions(positions) {
  let latest = Math.max(0, ...state.versions);
  positions.forEach((pair, b) => {
    if (!Array.isArray(pair)) return;
    const [index, version] = pair;
    if (!isEntry(b, index) || !isVersion(version) || !(version > state.versions[b])) return;
    if (version > latest) {
      latest = version;
      state.book = b;
    }
    state.pos[b] = index;
    state.versions[b] = version;
  });
}

// Joins a day map into the record; nothing is ever removed from a day list. A word the
// service already holds stays in its list when it is undone later.
function mergeDays(source) {
  for (const date of Object.keys(source)) {
    if (!DATE_KEY_PATTERN.test(date) || !Array.isArray(source[date])) continue;
    const keys = source[date].filter((key) => typeof key === 'string');
    for (const entry of state.undoHistory) {
      if (entry.date === date && keys.includes(entry.key)) entry.added = false;
    }
    const merged = joinKeys(ownValue(state.days, date) || [], keys);
    if (merged.length) state.days[date] = merged;
  }
}

function syncFailed(err) {
  showSyncStatus(err.message + '。本机记录已保留。');
  if (err.status !== 401) return;
  const hubShown = Boolean(page.querySelector('#logout'));
  setSession(null);
  // The service's reason when it gives one (an account the administrator disabled).
  if (hubShown) {
    accountView();
    showSyncStatus(err.fromService ? err.message : '登录已失效，请重新登录');
  }
}

function startCloudSync() {
  connect();
  window.addEventListener('online', connect);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') syncStudy();
  });
  setInterval(() => {
    if (!document.hidden) syncStudy();
  }, SYNC_INTERVAL_MS);
}

// ---- Guest restore: the guest record merged into the signed-in account's ----

function countTrue(map) {
  return isPlainObject(map) ? Object.keys(map).filter((key) => map[key] === true).length : 0;
}

function countMarkedWords(syllables) {
  return Object.keys(mergeSyllableMarks(null, syllables)).length;
}

// The four counts shown before a record is merged into the current one, as list markup.
function recordSummary(record) {
  const counts = [
    ['有记录的日期', Object.keys(record.days).length],
    ['书签', countTrue(record.bookmarks)],
    ['释义标记', countTrue(record.highlights)],
    ['有音节线的单词', countMarkedWords(record.syllables)],
  ];
  return '<ul class="recovery-summary">' +
    counts.map(([label, n]) => '<li><span>' + label + '</span><b>' + n + '</b></li>').join('') + '</ul>';
}

function restoreGuestView() {
  const account = session;
  const guest = loadStudy('study');
  const box = subview('恢复游客记录', accountView,
    '<p class="note">将原来在这台设备上留下的游客记录合并到 ' + esc(account.name) + '。</p>' +
    recordSummary(guest) +
    '<p class="note">保留两边已有的标记。词书位置和顺序设置采用较新的本机记录。</p>' +
    '<button type="button" id="apply-guest">合并游客记录</button>');
  const button = box.querySelector('#apply-guest');
  button.addEventListener('click', () => applyGuestRecord(box, button, account, guest));
  if (localStorage.getItem('study') === null) {
    button.disabled = true;
    report(box, '这台设备当前没有游客记录。请在原来背词的设备上打开此页。');
  }
}

// Keys of both maps; the guest's value wins where both hold a key.
function unionMarks(mine, guest) {
  const out = {};
  for (const map of [mine, guest]) {
    if (isPlainObject(map)) for (const key of Object.keys(map)) setOwn(out, key, map[key]);
  }
  return out;
}

function mergeGuestRecord(guest) {
  mergeDays(guest.days);
  state.bookmarks = unionMarks(state.bookmarks, guest.bookmarks);
  state.highlights = unionMarks(state.highlights, guest.highlights);
  state.syllables = mergeSyllableMarks(state.syllables, guest.syllables);
  if (guest.reviews || state.reviews) state.reviews = mergeReviews(state.reviews, guest.reviews);
  const latest = Math.max(0, ...state.versions);
  // The other record's versions only tell which side moved later: a position taken from it is a
  // move on this device, and persistStudy gives it a fresh version. A version of the other
  // record's own (one at the top of the range, say) would leave nothing for the next move to beat.
  for (let b = 0; b < books.length; b++) {
    if (guest.versions[b] > state.versions[b]) {
      state.pos[b] = guest.pos[b];
      state.shuffle[b] = guest.shuffle[b];
    }
  }
  if (guest.versions[guest.book] > latest) state.book = guest.book;
  // Neither side ever moved with a version: the guest's places count.
  if (latest === 0) {
    for (let b = 0; b < books.length; b++) {
      if (state.versions[b] === 0) {
        state.pos[b] = guest.pos[b];
        state.shuffle[b] = guest.shuffle[b];
      }
    }
    state.book = guest.book;
  }
  persistStudy();
}

function applyGuestRecord(box, button, account, guest) {
  if (session !== account || !box.isConnected) return;
  if (!mergeRecord(guest)) {
    report(box, '保存失败，请确认设备还有可用存储空间。');
    return;
  }
  button.disabled = true;
  report(box, '游客记录已合并。回到学习页可查看书签和释义标记。');
}

// Merges another record into the current one on a working copy and stores it (`merge` does
// both); returns whether it was stored. On any failure the record goes back whole, in memory
// and in storage.
function mergeRecord(other, merge = mergeGuestRecord) {
  const before = state;
  state = loadStudyCopy(before);
  try {
    merge(other);
  } catch (_) {
    state = before;
    return false;
  }
  refreshLearned();
  refreshRememberNotice();
  scheduleSync();
  return true;
}

// A deep copy of a record through its JSON text, with the syllable map kept free of a prototype.
function loadStudyCopy(record) {
  const copy = JSON.parse(JSON.stringify(record));
  if (isPlainObject(copy.syllables)) copy.syllables = prototypeFreeCopy(copy.syllables);
  return copy;
}

// ---- Syllable recovery: marks of other stored profiles brought into the current one ----

// Every stored profile with valid syllable marks, and how many other accounts' profiles hold marks.
function localSyllableSources(account) {
  const current = account ? studyKey(account) : 'study';
  const cloudHost = new URL(BASE).hostname;
  const legacyHost = new URL(LEGACY_ORIGIN).hostname;
  const sources = [];
  let others = 0;
  for (let n = 0; n < localStorage.length; n++) {
    const key = localStorage.key(n);
    if (key !== 'study' && !key.startsWith('study:')) continue;
    let item;
    try {
      item = JSON.parse(localStorage.getItem(key));
    } catch (_) {
      continue;
    }
    const marks = mergeSyllableMarks(null, isPlainObject(item) ? item.syllables : null);
    if (!Object.keys(marks).length) continue;
    if (key === current || key === 'study') {
      sources.push({ label: key === current && account ? '当前账号' : '本机游客', marks, current: key === current });
      continue;
    }
    const cut = key.lastIndexOf(':');
    const id = key.slice(cut + 1);
    let origin;
    try {
      origin = new URL(key.slice('study:'.length, cut));
    } catch (_) {
      continue;
    }
    if (account && id === String(account.id) && (origin.hostname === cloudHost || origin.hostname === legacyHost)) {
      sources.push({ label: '同一账号 · ' + origin.host, marks, current: false });
    } else {
      others += 1;
    }
  }
  return { sources, others };
}

// The word with "/" after its k-th character for every marked boundary k.
function slashedWord(word, marks) {
  return Array.from(word).map((c, k) => (marks.includes(k + 1) ? c + '/' : c)).join('');
}

function recoverSyllablesView() {
  const account = session;
  const { sources, others } = localSyllableSources(account);
  const toMerge = sources.filter((s) => !s.current).reduce((all, s) => mergeSyllableMarks(all, s.marks), null);
  const words = toMerge ? Object.keys(toMerge).length : 0;
  const box = subview('找回音节线', accountView,
    '<p class="note">在原来划线的设备上查找本机记录。可按单词确认找到的划线。' +
    (others > 0 ? ' 本机另有其他账号的划线，请登录原账号查看。' : '') + '</p>' +
    (sources.length
      ? '<ul id="syllable-sources">' + sources.map((s) =>
          '<li>' + esc(s.label) + ' · ' + Object.keys(s.marks).length + ' 个词</li>').join('') + '</ul>' +
        '<label for="recovery-word">查找单词</label>' +
        '<input id="recovery-word" type="search" placeholder="输入完整英文单词" autocomplete="off" ' +
        'autocapitalize="none" spellcheck="false"><p id="recovery-result" role="status"></p>'
      : '<p class="note">本机当前账号和游客记录中没有找到音节线。</p>') +
    (words ? '<button type="button" id="recover-marks">合并本机音节线</button>' : ''));
  const field = box.querySelector('#recovery-word');
  if (field) field.addEventListener('input', () => lookUpRecoveredWord(box, sources, field.value));
  const button = box.querySelector('#recover-marks');
  if (button) button.addEventListener('click', () => mergeRecoveredMarks(box, button, account, toMerge, words));
}

function lookUpRecoveredWord(box, sources, text) {
  const query = text.trim().toLowerCase();
  const results = [];
  if (query) {
    for (const source of sources) {
      const word = Object.keys(source.marks).find((w) => w.toLowerCase() === query);
      if (word !== undefined) results.push(source.label + ' · ' + slashedWord(word, source.marks[word]));
    }
  }
  box.querySelector('#recovery-result').textContent =
    results.length ? results.join('\u3000') : query ? '没有找到这个单词的划线。' : '';
}

function mergeRecoveredMarks(box, button, account, marks, words) {
  if (session !== account || !box.isConnected) return;
  const before = state.syllables;
  state.syllables = mergeSyllableMarks(before, marks);
  try {
    persistStudy();
  } catch (_) {
    if (before === undefined) delete state.syllables;
    else state.syllables = before;
    report(box, '保存失败，请确认设备有可用存储空间。');
    return;
  }
  report(box, '已合并 ' + words + ' 个词的音节线。返回学习页查看。');
  button.disabled = true;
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
  const body = parseObject(text) || {}; // not JSON: an empty answer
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
  page.innerHTML = '<main class="account ai-search-page">'
    + '<h1>AI 搜索</h1>'
    + '<p>输入单词、中文意思或问题，DeepSeek 会结合各词书的匹配结果回答。</p>'
    + '<input id="ai-query" type="search" placeholder="例如：表示‘撤销’的四级词，或 intensive 的区别" autocomplete="off">'
    + '<div class="row"><button type="button" id="ai-run" class="primary">开始搜索</button>'
    + '<button type="button" id="ai-config">AI 搜索设置</button></div>'
    + '<div id="ai-status" role="status"></div>'
    + '<div id="ai-result" class="detail ai-result" hidden></div>'
    + '</main>';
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
