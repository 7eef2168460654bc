'use strict';
// The word picker: ranges, search ranking, filters, the virtual grid and stale AI answers.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { suite, record } = require('./tools-helpers');

const env = suite();

const BOOK_13 = 13; // 134 entries
const BOOK_4 = 4;   // 12,410 entries

async function openPicker(page) {
  await page.click('button.pick');
  await page.waitForSelector('dialog.picker-dialog[open] .strip button');
}

// The numbers and headwords of the drawn grid cells, in grid order.
function cells(page) {
  return page.$$eval('.picker-dialog .strip button', (bs) => bs.map((b) => [
    Number(b.firstChild.textContent), b.querySelector('span').textContent]));
}

async function query(page, text) {
  await page.fill('.picker-dialog input[type=search]', text);
}

// Gives the grid a fixed box so that its geometry does not depend on the window.
function fixGrid(page, { width, height = 408 }) {
  return page.evaluate(([w, h]) => {
    const grid = document.querySelector('.picker-dialog .nums');
    Object.assign(grid.style, {
      boxSizing: 'content-box', padding: '0', border: '0', scrollbarWidth: 'none',
      width: w ? w + 'px' : '', height: h + 'px', flex: 'none', overflowY: 'auto', position: 'relative',
    });
    const strip = grid.querySelector('.strip');
    Object.assign(strip.style, { position: 'absolute', left: '0', right: '0' });
  }, [width, height]);
}

const columns = (page) => page.$eval('.picker-dialog .strip',
  (s) => s.style.gridTemplateColumns.match(/repeat\((\d+)/)[1]).then(Number);

describe('picker on book 13', () => {
  let page;
  before(async () => {
    page = await env.open({ storage: { study: record(BOOK_13, 0) } });
    await openPicker(page);
  });
  after(() => page.close());

  test('offers one range per 50 numbers', async () => {
    const options = await page.$$eval('.picker-dialog select option', (os) => os.map((o) => [o.value, o.textContent]));
    assert.deepEqual(options, [['0', '1 – 50'], ['50', '51 – 100'], ['100', '101 – 134']]);
    assert.deepEqual(await page.$eval('.picker-dialog select', (s) => s.getAttribute('aria-label')), '序号范围');
  });

  test('ranks exact, then prefix, then contained, then meaning matches', async () => {
    const cases = [
      { q: 'pen', first: [[91, 'pen'], [92, 'pencil'], [93, 'pencil box']], total: 3 },
      { q: 'an', first: [[null, 'and'], [null, 'banana'], [null, 'Canada'], [null, 'elephant']], total: 13 },
      { q: '  PEN ', first: [[91, 'pen']], total: 3 },
      { q: '苹果', first: [[null, 'apple']], total: null },
    ];
    for (const { q, first, total } of cases) {
      await query(page, q);
      const got = await cells(page);
      first.forEach(([n, word], k) => {
        assert.equal(got[k][1], word, q + ': place ' + k);
        if (n !== null) assert.equal(got[k][0], n, q + ': number of ' + word);
      });
      if (total !== null) {
        assert.equal(got.length, total, q);
        assert.equal(await page.textContent('.picker-dialog output'), '找到 ' + total + ' 个词');
      }
      // The rest of the matches keep sequence order.
      const rest = got.slice(first.length).map(([n]) => n);
      assert.deepEqual(rest, [...rest].sort((a, b) => a - b), q);
    }
  });

  test('a query without matches and an empty filter say so and draw nothing', async () => {
    await query(page, 'zzqx');
    assert.equal(await page.textContent('.picker-dialog output'), '没有匹配的词');
    assert.equal((await cells(page)).length, 0);
    await query(page, '');
    assert.equal(await page.isHidden('.picker-dialog output'), true);
    await page.click('.word-filters button[data-mode="1"]');
    assert.equal(await page.textContent('.picker-dialog output'), '暂无书签');
    assert.equal(await page.isHidden('.picker-dialog select'), true);
    assert.equal(await page.getAttribute('.word-filters button[data-mode="1"]', 'aria-pressed'), 'true');
    await page.click('.picker-dialog .to-current');
  });

  test('a number click with a query opens the preview and its start button jumps', async () => {
    await query(page, 'pen');
    await page.click('.picker-dialog .strip button[data-index] >> text=pencil box');
    const detail = page.locator('.picker-dialog .detail');
    assert.equal(await detail.isVisible(), true);
    assert.match(await detail.locator('.sound').getAttribute('aria-label'), /(真人|AI)，播放美式发音$/);
    await detail.locator('button.start', { hasText: '从第 93 词开始学习' }).click();
    await page.waitForSelector('dialog.picker-dialog', { state: 'detached' });
    assert.equal(await page.textContent('main.study-page h1'), 'pencil box');
  });
});

test('an empty query jumps at once under every filter', async () => {
  const page = await env.open({ storage: { study: record(BOOK_13, 0, {
    bookmarks: { '13-5': true }, highlights: { '13-5-0-0': true }, glossVersion: 1 }) } });
  for (const mode of ['0', '1', '2', '3']) {
    await openPicker(page);
    await page.click('.word-filters button[data-mode="' + mode + '"]');
    await page.click('.picker-dialog .strip button[data-index="5"]');
    await page.waitForSelector('dialog.picker-dialog', { state: 'detached' });
    assert.equal(await page.evaluate(() => state.pos[13]), 5, 'filter ' + mode);
    await page.evaluate(() => jump(0));
  }
  await page.close();
});

test('the grid has 2 to 9 columns by its width', async () => {
  const page = await env.open({ storage: { study: record(BOOK_13, 0) } });
  await openPicker(page);
  for (const [width, cols] of [[179, 2], [180, 2], [270, 3], [809, 8], [810, 9], [2000, 9]]) {
    await fixGrid(page, { width });
    await page.waitForFunction((c) => document.querySelector('.picker-dialog .strip')
      .style.gridTemplateColumns.startsWith('repeat(' + c + ','), cols);
    assert.equal(await columns(page), cols, width + ' px');
  }
  await page.close();
});

describe('virtual grid on book 4', () => {
  let page;
  before(async () => {
    page = await env.open({ storage: { study: record(BOOK_4, 6000, { days: { '2025-01-02': ['4-6000'] } }) } });
    await openPicker(page);
    await fixGrid(page, { width: 450, height: 408 }); // 5 columns, 6 visible rows
    await page.waitForFunction(() => document.querySelector('.picker-dialog .strip').style.gridTemplateColumns.startsWith('repeat(5,'));
  });
  after(() => page.close());

  // The places drawn: the rows from 6 above the top visible row to 7 below the last visible one.
  async function drawn() {
    return page.$$eval('.picker-dialog .strip button', (bs) => bs.map((b) => Number(b.firstChild.textContent) - 1));
  }

  test('only the rows near the view are in the document while scrolling', async () => {
    for (const top of [0, 68 * 1000 + 30, 68 * 2481, 68 * 10]) { // each moves the first row to draw
      await page.$eval('.picker-dialog .nums', (g, y) => { g.scrollTop = y; g.dispatchEvent(new Event('scroll')); }, top);
      const row = Math.floor(await page.$eval('.picker-dialog .nums', (g) => g.scrollTop) / 68);
      const from = Math.max(0, row - 6);
      const to = Math.min(12410, (row + 6 + 7) * 5);
      const places = await drawn();
      assert.equal(places[0], from * 5, 'first drawn at scroll ' + top);
      assert.equal(places.length, to - from * 5, 'count at scroll ' + top);
      assert.equal(await page.$$eval('button[data-index]', (bs) => bs.length), places.length);
    }
  });

  test('a scroll within the same first row keeps the drawn strip', async () => {
    await page.$eval('.picker-dialog .nums', (g) => { g.scrollTop = 68 * 500; g.dispatchEvent(new Event('scroll')); });
    await page.$eval('.picker-dialog .strip button', (b) => { b.dataset.kept = '1'; });
    await page.$eval('.picker-dialog .nums', (g) => { g.scrollTop = 68 * 500 + 40; g.dispatchEvent(new Event('scroll')); });
    assert.equal(await page.$eval('.picker-dialog .strip button', (b) => b.dataset.kept), '1');
    assert.equal(await page.$eval('.picker-dialog select', (s) => s.value), String(Math.floor((500 * 5 + 4) / 50) * 50));
  });

  test('the full list returns to its scroll place after a search', async () => {
    await page.selectOption('.picker-dialog select', '5000');
    const before = await page.$eval('.picker-dialog .nums', (g) => g.scrollTop);
    assert.equal(before, 1000 * 68);
    await query(page, 'ab');
    assert.equal(await page.$eval('.picker-dialog .nums', (g) => g.scrollTop), 0);
    await query(page, '');
    assert.equal(await page.$eval('.picker-dialog .nums', (g) => g.scrollTop), before);
    assert.equal((await drawn())[0], (1000 - 6) * 5);
  });

  test('"回到当前词" centres the current entry, drawn as current even when learned', async () => {
    await page.click('.picker-dialog .to-current');
    const cell = page.locator('.picker-dialog .strip button[data-index="6000"]');
    assert.equal(await cell.getAttribute('class'), 'current');
    assert.match(await cell.getAttribute('aria-label'), /^6001 .+ · 已记$/);
    const cellBox = await cell.boundingBox();
    const gridBox = await page.locator('.picker-dialog .nums').boundingBox();
    const middle = gridBox.y + gridBox.height / 2;
    assert.ok(cellBox.y < middle && cellBox.y + 68 > middle, 'current row in the middle');
  });
});

describe('AI button', () => {
  // A controllable AI bridge: every call is kept with its resolve and reject. Installed once
  // the page's scripts have run, so it takes the place of the page's own functions.
  const init = () => document.addEventListener('DOMContentLoaded', () => {
    window.aiCalls = [];
    window.askDeepSeek = (prompt) => new Promise((resolve, reject) => window.aiCalls.push({ prompt, resolve, reject }));
    window.renderAnswer = (target, answer) => { target.textContent = answer; };
  });
  let page;
  before(async () => {
    page = await env.open({ storage: { study: record(BOOK_13, 0) }, init });
    await openPicker(page);
  });
  after(() => page.close());

  test('asks with the ranked local candidates and shows a current answer', async () => {
    await page.click('#ai-search');
    assert.equal(await page.textContent('.picker-dialog output'), '先输入单词或问题');
    await query(page, 'pen');
    await page.click('#ai-search');
    assert.equal(await page.textContent('.picker-dialog output'), 'AI 搜索中…');
    const prompt = await page.evaluate(() => aiCalls[0].prompt);
    assert.match(prompt, /^当前词书为.+。根据查询内容，优先从候选词中找相关词，并给出简短中文解释。查询：pen\n候选词：\npen：/);
    assert.equal(prompt.split('\n').length, 2 + 3);
    await page.evaluate(() => aiCalls[0].resolve('答案一'));
    await page.waitForFunction(() => document.querySelector('.picker-dialog output').textContent === 'AI 搜索完成');
    assert.equal(await page.textContent('.picker-dialog .detail .meaning'), '答案一');
  });

  test('drops an answer or error that arrives after the query, filter or a number changed', async () => {
    const changes = [
      () => query(page, 'pencil'),
      () => page.click('.word-filters button[data-mode="1"]'),
      () => page.click('.picker-dialog .strip button[data-index]'),
    ];
    for (const [k, change] of changes.entries()) {
      await page.click('.picker-dialog .to-current');
      await query(page, 'pen');
      await page.click('#ai-search');
      const n = await page.evaluate(() => aiCalls.length - 1);
      await change();
      const statusBefore = await page.textContent('.picker-dialog output');
      await page.evaluate(([i, fail]) => (fail ? aiCalls[i].reject(new Error('失败了')) : aiCalls[i].resolve('过期答案')), [n, k === 1]);
      await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
      assert.equal(await page.textContent('.picker-dialog output'), statusBefore, 'change ' + k);
      assert.notEqual(await page.textContent('.picker-dialog .detail'), '过期答案', 'change ' + k);
    }
  });
});

test('an open picker follows the learned set, and closes on the backdrop or Escape only', async () => {
  const page = await env.open({ storage: { study: record(BOOK_13, 0) } });
  await openPicker(page);
  const cell = '.picker-dialog .strip button[data-index="2"]';
  assert.equal(await page.getAttribute(cell, 'class'), null);
  const word = await page.evaluate(() => books[13][2][0]);
  await page.evaluate(() => { state.days['2025-01-02'] = ['13-2', '13-0']; refreshLearned(); });
  assert.equal(await page.getAttribute(cell, 'class'), 'learned');
  assert.equal(await page.getAttribute(cell, 'aria-label'), '3 ' + word + ' · 已记');
  assert.equal(await page.getAttribute('.picker-dialog .strip button[data-index="0"]', 'class'), 'current');
  await page.evaluate(() => { state.days = {}; refreshLearned(); });
  assert.equal(await page.getAttribute(cell, 'class'), '');
  assert.equal(await page.getAttribute(cell, 'aria-label'), null);

  // A click on the dialog's own padding keeps it; one on the backdrop closes and removes it.
  const box = await page.locator('dialog.picker-dialog').boundingBox();
  await page.locator('dialog.picker-dialog').click({ position: { x: 2, y: box.height / 2 } });
  assert.equal(await page.locator('dialog.picker-dialog[open]').count(), 1);
  if (box.x >= 4) {
    await page.mouse.click(box.x / 2, box.y + box.height / 2);
    await page.waitForSelector('dialog.picker-dialog', { state: 'detached' });
    await openPicker(page);
  }
  await page.keyboard.press('Escape');
  await page.waitForSelector('dialog.picker-dialog', { state: 'detached' });
  await page.close();
});
