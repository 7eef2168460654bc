'use strict';
// The user guide and the recording credits dialog.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useBrowser } = require('./harness');

const env = useBrowser();

// Two speakers for the page's credits: one full record and one with an empty licence.
const SPEAKER_ONE = { artist: 'Ann Smith (US female)', title: 'En-us-April', license: 'CC BY-SA',
                      licenseUrl: 'https://licence.example/by-sa', source: 'https://archive.example/one' };
const SPEAKER_TWO = { artist: 'Bob Jones (US male)', title: 'abandon', license: '',
                      licenseUrl: 'https://licence.example/by', source: 'https://archive.example/two' };

// Opens the page on book 2 (which has both "April" and "april") at "April", credits "April" and
// "abandon" and returns the two headwords' positions.
async function openOnApril() {
  const page = await env.open({ viewport: { width: 480, height: 640 } });
  await page.evaluate(([one, two]) => {
    const at = (w) => books[2].findIndex((e) => e[0] === w);
    humanAudioCredits.April = one;
    humanAudioCredits.abandon = two;
    state.book = 2;
    state.pos[2] = at('April');
    render();
  }, [SPEAKER_ONE, SPEAKER_TWO]);
  return page;
}

function creditDialog(page) {
  return page.evaluate(() => {
    const dialog = document.querySelector('dialog[aria-label="发音来源"]');
    if (!dialog) return null;
    return {
      open: dialog.open,
      field: dialog.querySelector('#credit-word').value,
      output: dialog.querySelector('.recording-credit').textContent,
      summary: dialog.querySelector('p:not(.recording-credit)').textContent,
    };
  });
}

// A dialog's close event comes in a task of its own, after the call that closed it.
async function gone(page, what) {
  await page.waitForFunction(() => !document.querySelector('dialog'), null, { timeout: 2000 })
    .catch(() => assert.fail(what));
}

const lines = (record, fields = ['artist', 'title', 'license', 'licenseUrl', 'source']) =>
  fields.map((f) => record[f]).filter(Boolean).join('\n');

test('the credits dialog tells where a word\'s sound comes from', async () => {
  const page = await openOnApril();
  const synthetic = await page.evaluate(() => syntheticCredit);
  assert.match(synthetic, /^AI 美式发音 · .+（.+）$/, 'the data build gives the synthetic line');

  await page.evaluate(() => showRecordingCredits());
  assert.deepEqual(await creditDialog(page), {
    open: true,
    field: 'April',
    output: lines(SPEAKER_ONE),
    summary: '录音来自 Ann Smith和Bob Jones 的公开美式词库，已转为 MP3。缺少真人录音的词使用离线 AI 美式发音。',
  }, 'opens on the current word with its credit shown');

  const cases = [
    ['a credited headword, fields in the dialog\'s order', 'April', lines(SPEAKER_ONE)],
    ['a credit with an empty field drops that line', 'abandon', lines(SPEAKER_TWO)],
    ['another case of a credited headword is its own, synthetic word', 'april', synthetic],
    ['a headword without a recording', 'abroad', synthetic],
    ['blanks around the word are ignored', '  April \t', lines(SPEAKER_ONE)],
    ['a case no book has', 'APRIL', '词书里没有这个拼写。'],
    ['a spelling in no book', 'qzxvw', '词书里没有这个拼写。'],
    ['a name every object inherits', 'hasOwnProperty', '词书里没有这个拼写。'],
    ['blanks only', '   ', ''],
    ['an empty field', '', ''],
  ];
  for (const [what, typed, want] of cases) {
    await page.fill('#credit-word', typed);
    assert.equal((await creditDialog(page)).output, want, what);
  }
});

test('the credits paragraph names no speakers when the pack has no recordings', async () => {
  const page = await env.open();
  await page.evaluate(() => {
    for (const word of Object.keys(humanAudioCredits)) delete humanAudioCredits[word];
    showRecordingCredits();
  });
  assert.equal((await creditDialog(page)).summary, '缺少真人录音的词使用离线 AI 美式发音。');
});

test('the credits dialog stays on a backdrop click, closes without a trace and opens anew', async () => {
  const page = await openOnApril();
  await page.evaluate(() => showRecordingCredits());
  await page.mouse.click(3, 3);
  assert.equal((await creditDialog(page))?.open, true, 'a backdrop click leaves it open');

  await page.fill('#credit-word', 'qzxvw');
  await page.click('dialog button:text-is("关闭")');
  await gone(page, '关闭 removes it');

  // The vocabulary is built at each opening: a book that gained a word has it next time.
  await page.evaluate(() => { books[2].push(['qzxvw']); showRecordingCredits(); });
  assert.equal((await creditDialog(page)).field, 'April', 'a new dialog starts from the current word');
  await page.fill('#credit-word', 'qzxvw');
  assert.equal((await creditDialog(page)).output, await page.evaluate(() => syntheticCredit));

  await page.focus('dialog button'); // in a search field Escape first clears the text
  await page.keyboard.press('Escape');
  await gone(page, 'Escape removes it');
});

test('the guide opens at the top under the account tab and leads back to it', async () => {
  const page = await env.open({ viewport: { width: 480, height: 420 } });
  await page.evaluate(() => {
    document.body.style.minHeight = '3000px';
    window.scrollTo(0, 300);
    showUserGuide();
  });
  const shown = await page.evaluate(() => {
    const title = document.querySelector('.user-guide .guide-heading h1');
    return {
      marks: tabs.map((b) => b.getAttribute('class')),
      scrollY: window.scrollY,
      focused: document.activeElement === title,
      title: title.textContent,
      tabIndex: title.tabIndex,
      outline: getComputedStyle(title).outlineStyle,
      lead: document.querySelector('.guide-lead').textContent,
      sections: Array.from(document.querySelectorAll('.user-guide section > h2'), (h) => h.textContent),
      undo: Array.from(document.querySelectorAll('.user-guide b:not([lang])'), (b) => b.textContent),
    };
  });
  assert.deepEqual(shown, {
    marks: ['', '', 'on', ''],
    scrollY: 0,
    focused: true,
    title: '使用说明',
    tabIndex: -1,
    outline: 'none',
    lead: '打开「学习」即可离线背词。已内置 23 本词书和美式发音。',
    sections: ['选词与搜索', '发音与音节', '记词与撤销', '看学习记录', '复习、备份与外观', '账号与同步', '安装新版'],
    undo: ['8 秒'],
  });

  // "返回账号" shows what the account tab's own button shows.
  await page.click('.guide-link');
  const view = () => page.evaluate(() => ({
    marks: tabs.map((b) => b.getAttribute('class')),
    shown: page.firstElementChild.className,
  }));
  const back = await view();
  await page.evaluate(() => tabs[2].click());
  assert.deepEqual(back, await view());
  assert.deepEqual(back.marks, ['', '', 'on', '']);
  assert.notEqual(back.shown, 'user-guide');
});

test('the account tab\'s rows open the guide and the credits', async () => {
  const page = await env.open();
  await page.evaluate(() => tabs[2].click());
  await page.click('.prefs button:has-text("使用说明")');
  assert.equal(await page.evaluate(() => page.firstElementChild.className), 'user-guide');
  await page.click('.guide-link');
  await page.click('.prefs button:has-text("发音来源")');
  assert.equal((await creditDialog(page))?.open, true);
});

// Every 「label」 of the guide must be a text the page itself shows: found in the markup or a
// script of the page other than the guide's own or the word data, or on a button of the study
// page as drawn (labels such as "顺序 · 切换" are put together there).
test('every label the guide quotes is one the page has', async () => {
  const page = await env.open();
  const { quoted, texts } = await page.evaluate(async () => {
    const controls = Array.from(document.querySelectorAll('button'), (b) => b.textContent).join('\n');
    showUserGuide();
    const guide = document.querySelector('.user-guide').textContent;
    // The word data could hold any Chinese text, and help.js holds the guide itself.
    const notOwn = /\/(book-names|gloss-map|words|short-meanings|human-audio|help)\.js$/;
    const own = Array.from(document.scripts, (s) => s.src).filter((src) => src && !notOwn.test(src));
    const sources = await Promise.all([location.href, ...own].map((u) => fetch(u).then((r) => r.text())));
    return { quoted: Array.from(guide.matchAll(/「([^」]+)」/g), (m) => m[1]), texts: [controls, ...sources] };
  });
  assert.ok(quoted.length > 20, 'the guide quotes the interface');
  const missing = [...new Set(quoted)].filter((label) => !texts.some((t) => t.includes(label)));
  assert.deepEqual(missing, []);
});
