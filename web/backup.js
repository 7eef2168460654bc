'use strict';
// Backup a learner can hold: the active profile's study record downloaded as a JSON file and
// merged back from such a file, and the confirmed words exported as CSV for a spreadsheet.

// Larger files are refused unread: a study record of every book stays far below this.
const BACKUP_MAX_BYTES = 20 * 1024 * 1024;
const NOT_A_RECORD = '这不是岚笺的学习记录文件，未做任何更改。';
const BACKUP_TOO_LARGE = '文件超过 20 MB，不是岚笺的学习记录，未做任何更改。';
const BACKUP_UNREADABLE = '无法读取这个文件，未做任何更改。';
// The fields a restore takes from a file: what the merge carries over and glossVersion, which says
// how to read the sense marks. Everything else of a file stays out of the record (pending undos and
// the recovery flags belong to the device that wrote it; unknown fields are nobody's).
const BACKUP_FIELDS = ['book', 'pos', 'versions', 'shuffle', 'days', 'bookmarks', 'highlights', 'glossVersion',
  'syllables', 'reviews'];
// The keys of the record's maps: a word key, a gloss key (word key, line, sense), decimal without
// leading zeros.
const WORD_KEY_FORM = /^(?:0|[1-9]\d*)-(?:0|[1-9]\d*)$/;
const GLOSS_KEY_FORM = /^(?:0|[1-9]\d*)-(?:0|[1-9]\d*)-(?:0|[1-9]\d*)-(?:0|[1-9]\d*)$/;

function addBackupRows(prefs) {
  prefs.append(rowButton('import', '导出学习记录', exportStudy, 'export-study'),
               rowButton('import', '导入学习记录', importStudyView, 'import-study'),
               rowButton('import', '导出已记单词 (CSV)', exportWordsCsv, 'export-csv'));
}

// Hands a text to the web view as a file download.
function downloadFile(name, type, text) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// ---- Backup and restore ----

function exportStudy() {
  downloadFile('lanjian-study-' + dateKey() + '.json', 'application/json', JSON.stringify(state));
}

function importStudyView() {
  const account = session;
  const box = subview('导入学习记录', accountView,
    '<p class="note">选择导出的学习记录文件（.json），合并到当前' +
    (account ? '账号 ' + esc(account.name) : '游客记录') + '。</p>' +
    '<label for="backup-file">学习记录文件</label>' +
    '<input type="file" id="backup-file" accept=".json,application/json">' +
    '<div class="backup-preview"></div>');
  box.querySelector('#backup-file').addEventListener('change',
    (e) => chooseBackup(box, account, e.currentTarget.files[0]));
}

async function chooseBackup(box, account, file) {
  const preview = box.querySelector('.backup-preview');
  preview.textContent = '';
  report(box, '');
  if (!file) return;
  let record;
  try {
    record = await readStudyFile(file);
  } catch (err) {
    if (session === account && box.isConnected) report(box, err.message);
    return;
  }
  if (session !== account || !box.isConnected) return;
  preview.innerHTML = recordSummary(record) +
    '<p class="note">保留两边已有的标记。词书位置和顺序设置采用较新的记录。</p>' +
    '<button type="button" id="apply-backup">合并学习记录</button>';
  const button = preview.querySelector('#apply-backup');
  button.addEventListener('click', () => applyBackup(box, button, account, record));
}

function applyBackup(box, button, account, record) {
  if (session !== account || !box.isConnected) return;
  // The file's record merges as a guest record does.
  if (!mergeRecord(record)) {
    report(box, '保存失败，请确认设备还有可用存储空间。');
    return;
  }
  button.disabled = true;
  box.querySelector('#backup-file').value = '';
  report(box, '学习记录已合并。回到学习页可查看。');
}

// The record a chosen file holds, normalised; anything else is refused before it is merged.
async function readStudyFile(file) {
  if (file.size > BACKUP_MAX_BYTES) throw new Error(BACKUP_TOO_LARGE);
  let text;
  try {
    text = await file.text();
  } catch (_) {
    throw new Error(BACKUP_UNREADABLE);
  }
  const value = parseObject(text);
  if (!isStudyRecord(value)) throw new Error(NOT_A_RECORD);
  return normaliseStudy(backupFields(value));
}

// A new record of the file's study fields, each map holding only keys of its own form, so that
// the preview counts and the merge takes the same. A version that is none counts as 0.
function backupFields(value) {
  const record = {};
  for (const field of BACKUP_FIELDS) if (Object.hasOwn(value, field)) record[field] = value[field];
  const days = {};
  for (const date of Object.keys(value.days)) setOwn(days, date, value.days[date].filter((key) => WORD_KEY_FORM.test(key)));
  record.days = days;
  if (record.bookmarks) record.bookmarks = keysOfForm(record.bookmarks, (key) => WORD_KEY_FORM.test(key));
  if (record.reviews) record.reviews = keysOfForm(record.reviews, (key) => WORD_KEY_FORM.test(key));
  if (record.highlights) record.highlights = keysOfForm(record.highlights, (key) => GLOSS_KEY_FORM.test(key));
  if (record.syllables) {
    const headwords = new Set(books.flatMap((book) => book.map((entry) => entry[0])));
    record.syllables = keysOfForm(record.syllables, (word) => headwords.has(word));
  }
  return record;
}

function keysOfForm(map, fits) {
  const out = {};
  for (const key of Object.keys(map)) if (fits(key)) setOwn(out, key, map[key]);
  return out;
}

// The shape of a stored study record: a day map of word-key lists, per-book positions, a list of
// versions, and the mark maps where present.
function isStudyRecord(value) {
  if (!value || !isPlainObject(value.days) || !Array.isArray(value.pos) || !Array.isArray(value.versions)) return false;
  if (!value.pos.every((p) => Number.isInteger(p) && p >= 0)) return false;
  if ('book' in value && !Number.isInteger(value.book)) return false;
  if ('shuffle' in value && !Array.isArray(value.shuffle)) return false;
  for (const field of ['bookmarks', 'highlights', 'syllables', 'reviews']) {
    if (field in value && !isPlainObject(value[field])) return false;
  }
  return Object.keys(value.days).every((date) => DATE_KEY_PATTERN.test(date) && Array.isArray(value.days[date]) &&
    value.days[date].every((key) => typeof key === 'string'));
}

// ---- Progress export ----

// A field by the usual CSV rules: quoted when it holds a comma, a quote or a line end.
function csvField(value) {
  const text = String(value);
  return /[",\r\n]/.test(text) ? '"' + text.replace(/"/g, '""') + '"' : text;
}

// One row per confirmed word, under the date that first confirmed it.
function learnedWordRows() {
  const rows = [['日期', '词书', '单词', '音标', '释义']];
  const seen = new Set();
  for (const date of Object.keys(state.days).sort()) {
    for (const key of state.days[date]) {
      const entry = entryOfKey(key);
      if (!entry || seen.has(key)) continue;
      seen.add(key);
      const [word, phonetic] = books[entry.b][entry.i];
      rows.push([date, bookNames[entry.b], word, phonetic || '', displayMeanings(entry.b, entry.i).join('\n')]);
    }
  }
  return rows;
}

// UTF-8 with a byte-order mark, so that spreadsheet programs read the Chinese text as such.
function exportWordsCsv() {
  const text = '\uFEFF' + learnedWordRows().map((row) => row.map(csvField).join(',') + '\r\n').join('');
  downloadFile('lanjian-words-' + dateKey() + '.csv', 'text/csv;charset=utf-8', text);
}
