'use strict';
// AI search through the real relay: the AI tab, the picker's AI button, the settings dialog and
// the answer renderer, against an OpenAI-compatible test service of our own.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { useBrowser, stored } = require('./harness');
const { startAiServer, completion, CHAT_PATH } = require('./ai-server');

let ai;
const env = useBrowser({
  server: async () => {
    ai = await startAiServer();
    return { args: ['--ai-url', ai.url], env: { SSL_CERT_FILE: ai.cert } };
  },
});
after(() => ai && ai.close());

const KEY = 'sk-test-5d2c81f0a9e64b7c';
const TAB_PROMPT = '你是英语词汇助手。请用简洁中文回答查询，并优先指出考点词性和常见义。查询：';
const FAILED = 'AI 搜索请求失败';
const WAITING = 'AI 搜索中…';

function studyRecord(book) {
  const pos = new Array(23).fill(0);
  return { book, pos };
}

function withKey(book = 13) {
  return {
    study: studyRecord(book),
    deepseekConfig: { endpoint: 'https://api.deepseek.com/chat/completions', model: 'deepseek-test', key: KEY },
  };
}

async function openAiTab(page) {
  await page.click('nav button:nth-child(4)');
  await page.waitForSelector('.ai-search-page');
}

async function runSearch(page, text) {
  await page.fill('#ai-query', text);
  await page.click('#ai-run');
}

// The status line once the run has ended.
async function settled(page, selector = '#ai-status') {
  await page.waitForFunction(([sel, waiting]) => document.querySelector(sel).textContent !== waiting,
    [selector, WAITING]);
  return page.textContent(selector);
}

// Holds every request until the test answers it: returns the list of held requests, each
// with reply(content).
function holdAnswers() {
  const held = [];
  ai.answer = (request) => new Promise((resolve) => {
    held.push({ request, reply: (content) => resolve({ status: 200, body: completion(content) }) });
  });
  return held;
}

async function until(check) {
  const end = Date.now() + 10000;
  while (!check()) {
    if (Date.now() > end) throw new Error('timed out waiting');
    await new Promise((r) => setTimeout(r, 20));
  }
}

const promptOf = (request) => request.body.messages[0].content;
const headwords = (list) => list.split('\n').map((line) => line.split('：')[0]);

describe('the AI tab with a key', () => {
  let page;
  before(async () => {
    page = await env.open({ storage: withKey(13) });
    await openAiTab(page);
  });
  after(() => page.close());

  test('sends the prompt, the model and the key as Bearer token, and renders the answer', async () => {
    ai.answer = () => ({ status: 200, body: completion('## pencil box\r\n- n. 铅笔盒') });
    const before = ai.received.length;
    assert.equal(await page.textContent('#ai-status'), '');
    await runSearch(page, '  Pencil box ');
    assert.equal(await settled(page), '搜索完成');
    assert.equal(ai.received.length, before + 1);
    const request = ai.received[before];
    const meaning = await page.evaluate(() => shortMeanings[13][92].join('；'));
    const prompt = TAB_PROMPT + 'Pencil box\n本地匹配候选：\npencil box：' + meaning;
    assert.equal(request.path, CHAT_PATH);
    assert.equal(request.headers.authorization, 'Bearer ' + KEY);
    assert.equal(request.headers['content-type'], 'application/json');
    assert.equal(request.text, JSON.stringify({ model: 'deepseek-test', messages: [{ role: 'user', content: prompt }] }));
    assert.equal(await page.isVisible('#ai-result'), true);
    assert.equal(await page.innerHTML('#ai-result'), '<b>pencil box</b>\n<span>• n. 铅笔盒</span>');
  });

  test('sends the local matches: ranked, the current book first and wrapping, each headword once, at most 100', async () => {
    ai.answer = () => ({ status: 200, body: completion('好') });
    const matchesFor = async (query) => {
      const before = ai.received.length;
      await runSearch(page, query);
      assert.equal(await settled(page), '搜索完成');
      return promptOf(ai.received[before]).split('本地匹配候选：\n')[1];
    };

    const fromBook13 = await matchesFor('PEN');
    const words = headwords(fromBook13);
    assert.equal(words.length, 100);
    assert.equal(new Set(words.map((w) => w.toLowerCase())).size, 100);
    assert.deepEqual(words.slice(0, 10), ['pen', 'pencil', 'pencil box', 'pen pal', 'Penang Hill',
      'Penelope', 'penguin', 'penniless', 'pension', 'pensioner']);
    const rank = (w) => (w.toLowerCase() === 'pen' ? 0 : w.toLowerCase().startsWith('pen') ? 1 : 2);
    assert.deepEqual(words.map(rank), words.map(rank).sort());
    // The line of `word` as book b has it.
    const line = (b, word) => page.evaluate(([x, w]) => {
      const i = books[x].findIndex((entry) => entry[0] === w);
      return w + '：' + shortMeanings[x][i].join('；');
    }, [b, word]);
    assert.equal(fromBook13.split('\n')[0], await line(13, 'pen'));

    await page.evaluate(() => { state.book = 22; });
    const fromBook22 = (await matchesFor('pen')).split('\n');
    assert.deepEqual(fromBook22.slice(0, 3), [await line(22, 'pen'), await line(22, 'pencil'), await line(0, 'penalty')]);
    assert.notEqual(fromBook22[0], fromBook13.split('\n')[0], 'the same headword, from the current book');

    await page.evaluate(() => { state.book = 13; });
    const chinese = (await matchesFor('苹果')).split('\n');
    assert.equal(chinese[0], await line(13, 'apple'));
    assert.ok(chinese.every((line) => line.includes('苹果')));
    assert.equal(await matchesFor('zzqx'), '');
  });

  test('shows the error the service gives, or the general failure', async () => {
    const cases = [
      ['error.message', { status: 401, body: { error: { message: 'Authentication Fails', type: 'auth' } } }, 'Authentication Fails'],
      ['error text', { status: 429, body: { error: '额度已用完' } }, '额度已用完'],
      ['error object without a message', { status: 400, body: { error: { code: 400 } } }, FAILED],
      ['a body that is not JSON', { status: 500, body: '<html>Internal Server Error</html>' }, FAILED],
      ['no answer: the relay refuses with 502', null, FAILED],
    ];
    for (const [name, reply, shown] of cases) {
      ai.answer = () => reply;
      await runSearch(page, 'pen');
      assert.equal(await settled(page), shown, name);
      assert.equal(await page.isHidden('#ai-result'), true, name);
    }
  });

  test('reads the answer from message.content, else text, else says there is none', async () => {
    const cases = [
      ['text in place of message.content', { choices: [{ text: '补全 *文本*' }] }, '<span>补全 <em>文本</em></span>'],
      ['empty content falls back to text', { choices: [{ message: { content: '' }, text: '备用' }] }, '<span>备用</span>'],
      ['no choices', { id: 'x' }, '<span>AI 没有返回内容</span>'],
      ['a 2xx body that is not JSON', 'ok', '<span>AI 没有返回内容</span>'],
    ];
    for (const [name, body, html] of cases) {
      ai.answer = () => ({ status: 200, body });
      await runSearch(page, 'pen');
      assert.equal(await settled(page), '搜索完成', name);
      assert.equal(await page.innerHTML('#ai-result'), html, name);
    }
  });

  test('two runs in flight each write their own answer when they end', async () => {
    const held = holdAnswers();
    await runSearch(page, 'alpha');
    assert.equal(await page.textContent('#ai-status'), WAITING);
    assert.equal(await page.isHidden('#ai-result'), true);
    await runSearch(page, 'beta');
    await until(() => held.length === 2);
    const answerFor = (k) => '答 ' + promptOf(held[k].request).split('查询：')[1].split('\n')[0];
    held[1].reply(answerFor(1));
    await page.waitForFunction(() => document.querySelector('#ai-result').textContent === '答 beta');
    assert.equal(await page.textContent('#ai-status'), '搜索完成');
    held[0].reply(answerFor(0));
    await page.waitForFunction(() => document.querySelector('#ai-result').textContent === '答 alpha');
  });

  test('without the AI bridge the run says the version cannot search', async () => {
    const before = ai.received.length;
    await page.evaluate(() => { window.savedAi = window.Ai; delete window.Ai; });
    await runSearch(page, 'pen');
    assert.equal(await settled(page), '当前版本不支持 AI 搜索');
    await page.evaluate(() => { window.Ai = window.savedAi; });
    assert.equal(ai.received.length, before);
  });

  test('an empty query asks nothing', async () => {
    const before = ai.received.length;
    await runSearch(page, '   ');
    assert.equal(await page.textContent('#ai-status'), '请输入查询内容');
    assert.equal(ai.received.length, before);
  });
});

test('without a key the tab says where to set it and no request is made', async () => {
  const page = await env.open({ storage: { study: studyRecord(13) } });
  await openAiTab(page);
  assert.equal(await page.textContent('#ai-status'), '请先在设置中填写 API Key。');
  const before = ai.received.length;
  await page.fill('#ai-query', 'pen');
  await page.press('#ai-query', 'Enter');
  await page.waitForFunction(() => document.querySelector('#ai-status').textContent !== '请先在设置中填写 API Key。');
  assert.equal(await page.textContent('#ai-status'), '请先在账号页设置 DeepSeek API Key');
  assert.equal(ai.received.length, before);
  await page.close();
});

test('answers render their marks as elements and everything else as text', async () => {
  const page = await env.open({ storage: { study: studyRecord(13) } });
  const render = (answer) => page.evaluate((a) => {
    const box = document.createElement('div');
    renderAnswer(box, a);
    return box.innerHTML;
  }, answer);
  const cases = [
    ['# 一级', '<b>一级</b>'],
    ['## pen', '<b>pen</b>'],
    ['###### 六级', '<b>六级</b>'],
    ['####### 七级', '<span>####### 七级</span>'],
    ['##无空格', '<span>##无空格</span>'],
    ['- 甲', '<span>• 甲</span>'],
    ['  * 乙', '<span>• 乙</span>'],
    ['+ 丙', '<span>• 丙</span>'],
    ['## - 项', '<b>• 项</b>'],
    ['*a*', '<span><em>a</em></span>'],
    ['**a**', '<span><b>a</b></span>'],
    ['***a***', '<span><b>a</b></span>'],
    ['2 * 3 * 4', '<span>2 * 3 * 4</span>'],
    ['** a**', '<span>** a**</span>'],
    ['`**a**` 与 *b*', '<span><code>**a**</code> 与 <em>b</em></span>'],
    ['*a `b* c`', '<span><em>a `b</em> c`</span>'],
    ['<script>alert(1)</script>', '<span>&lt;script&gt;alert(1)&lt;/script&gt;</span>'],
    ['<img src=x onerror="alert(1)">', '<span>&lt;img src=x onerror="alert(1)"&gt;</span>'],
    ['**<b>x</b>** &amp;', '<span><b>&lt;b&gt;x&lt;/b&gt;</b> &amp;amp;</span>'],
  ];
  for (const [answer, html] of cases) assert.equal(await render(answer), html, answer);
  const lines = '<span>a</span>\n<span>b</span>\n<span>c</span>';
  for (const answer of ['a\r\nb\r\nc', 'a\nb\nc', 'a\rb\r\nc']) assert.equal(await render(answer), lines, JSON.stringify(answer));
  await page.close();
});

describe('the settings dialog', () => {
  let page;
  before(async () => {
    // An unreadable stored value counts as the default settings.
    page = await env.open({ storage: { study: studyRecord(13), deepseekConfig: '{not json' } });
    await openAiTab(page);
    await page.click('#ai-config');
  });
  after(() => page.close());
  const dialog = 'dialog[aria-label="AI 搜索设置"]';
  const setEndpoint = (value) => page.$eval('#ai-endpoint', (field, v) => { field.value = v; }, value);

  test('shows the default settings, the address read-only on the desktop', async () => {
    assert.equal(await page.getAttribute(dialog, 'class'), 'update-panel account');
    const address = await page.evaluate(() => AI_URL);
    assert.match(address, /^https:\/\/[^@]+$/, 'the build writes the address in');
    assert.equal(await page.inputValue('#ai-endpoint'), address);
    assert.equal(await page.getAttribute('#ai-endpoint', 'readonly'), '');
    assert.equal(await page.inputValue('#ai-model'), 'deepseek-flash');
    assert.equal(await page.getAttribute('#ai-model', 'placeholder'), 'deepseek-flash');
    assert.equal(await page.getAttribute('#ai-key', 'type'), 'password');
    assert.equal(await page.getAttribute('#ai-key', 'autocomplete'), 'off');
    assert.equal(await page.textContent(dialog + ' output'), '保存后可在选词 / 搜索中点击 AI 搜索。');
  });

  test('refuses an address that is not an absolute http or https URL and stores nothing', async () => {
    for (const address of ['api.deepseek.com', 'ftp://example.com/chat', 'javascript:alert(1)']) {
      await setEndpoint(address);
      await page.click('#ai-save');
      assert.equal(await page.textContent(dialog + ' output'), 'API 地址格式不正确', address);
      assert.equal(await page.evaluate(() => localStorage.getItem('deepseekConfig')), '{not json', address);
    }
  });

  test('stores the trimmed fields, the default model for an empty one, and clears the hint', async () => {
    assert.equal(await page.textContent('#ai-status'), '请先在设置中填写 API Key。');
    await setEndpoint(' http://127.0.0.1:9/v1/chat/completions ');
    await page.fill('#ai-model', '  ');
    await page.fill('#ai-key', '  ' + KEY + ' ');
    await page.click('#ai-save');
    assert.equal(await page.textContent(dialog + ' output'), '已保存到本机');
    assert.deepEqual(await stored(page, 'deepseekConfig'),
      { endpoint: 'http://127.0.0.1:9/v1/chat/completions', model: 'deepseek-flash', key: KEY });
    assert.equal(await page.textContent('#ai-status'), '');
  });

  test('stays open on a backdrop click and leaves nothing behind when closed', async () => {
    await page.mouse.click(3, 3);
    assert.equal(await page.locator(dialog + '[open]').count(), 1);
    await page.click(dialog + ' .close');
    await page.waitForSelector('dialog', { state: 'detached' });
    await page.click('#ai-config');
    assert.equal(await page.inputValue('#ai-key'), KEY, 'a new dialog reads the stored settings');
    await page.keyboard.press('Escape');
    await page.waitForSelector('dialog', { state: 'detached' });
  });
});

test('stored settings without an address show the default one, so the read-only field can be saved', async () => {
  const page = await env.open({ storage: { study: studyRecord(13), deepseekConfig: { key: 'old' } } });
  await openAiTab(page);
  await page.click('#ai-config');
  const address = await page.evaluate(() => AI_URL);
  assert.equal(await page.inputValue('#ai-endpoint'), address);
  assert.equal(await page.inputValue('#ai-model'), '');
  await page.fill('#ai-key', 'new');
  await page.click('#ai-save');
  assert.deepEqual(await stored(page, 'deepseekConfig'), { endpoint: address, model: 'deepseek-flash', key: 'new' });
});

test('the picker asks with its own prompt and drops an answer that comes after the query changed', async () => {
  const page = await env.open({ storage: withKey(13) });
  await page.click('button.pick');
  await page.waitForSelector('dialog.picker-dialog[open] .strip button');
  const field = '.picker-dialog input[type=search]';
  const status = '.picker-dialog output';
  const held = holdAnswers();

  await page.fill(field, 'pen');
  await page.click('#ai-search');
  assert.equal(await page.textContent(status), WAITING);
  await until(() => held.length === 1);
  const name = await page.evaluate(() => bookNames[13]);
  assert.match(promptOf(held[0].request), new RegExp('^当前词书为' + name
    + '。根据查询内容，优先从候选词中找相关词，并给出简短中文解释。查询：pen\n候选词：\npen：.+\npencil：.+\npencil box：.+$'));
  held[0].reply('**pen** 钢笔');
  assert.equal(await settled(page, status), 'AI 搜索完成');
  assert.equal(await page.innerHTML('.picker-dialog .detail'), '<div class="meaning"><span><b>pen</b> 钢笔</span></div>');

  await page.click('#ai-search');
  await until(() => held.length === 2);
  await page.fill(field, 'pencil');
  const searched = await page.textContent(status);
  held[1].reply('过期的答案');
  await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
  assert.equal(await page.textContent(status), searched);
  assert.equal(await page.isHidden('.picker-dialog .detail'), true);
  await page.close();
});

// Last: it stops the host.
test('with the host gone the run fails plainly, and the host never wrote the key out', async () => {
  ai.answer = () => ({ status: 200, body: completion('好') });
  const page = await env.open({ storage: withKey(13) });
  await openAiTab(page);
  const exited = new Promise((resolve) => env.server.once('exit', resolve));
  env.server.kill();
  await exited;
  await runSearch(page, 'pen');
  assert.equal(await settled(page), FAILED);
  assert.ok(ai.received.some((r) => r.headers.authorization === 'Bearer ' + KEY), 'the key went through the relay');
  assert.equal(env.server.output.includes(KEY), false);
  await page.close();
});
