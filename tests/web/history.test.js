'use strict';
// The history calendar: month layout, counts and paging.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { suite, record } = require('./tools-helpers');

const env = suite();
const NOW = new Date('2025-09-15T10:00:00'); // a Monday

function month(page) {
  return page.evaluate(() => {
    const cells = Array.from(document.querySelectorAll('.grid > *'));
    return {
      title: document.querySelector('.month h1').textContent,
      heads: cells.filter((c) => c.tagName === 'SMALL').map((c) => c.textContent).join(''),
      blanks: cells.filter((c) => c.tagName === 'DIV' && !c.classList.contains('day')).length,
      days: cells.filter((c) => c.classList.contains('day')).length,
      today: document.querySelectorAll('.day.today').length,
      back: !!document.querySelector('button.back'),
    };
  });
}

test('months start on Monday with the right number of days', async () => {
  const page = await env.open({ time: NOW });
  const cases = [
    [2025, 9, { title: '2025年9月', blanks: 0, days: 30, today: 1, back: false }],
    [2025, 6, { title: '2025年6月', blanks: 6, days: 30, today: 0, back: true }],
    [2024, 2, { title: '2024年2月', blanks: 3, days: 29, today: 0, back: true }],
    [2025, 2, { title: '2025年2月', blanks: 5, days: 28, today: 0, back: true }],
  ];
  for (const [y, m, want] of cases) {
    await page.evaluate(([yy, mm]) => historyView(new Date(yy, mm - 1, 1)), [y, m]);
    assert.deepEqual(await month(page), { heads: '一二三四五六日', ...want }, y + '-' + m);
  }
  await page.close();
});

test('a day shows the length of its list over all books', async () => {
  const big = Array.from({ length: 1000 }, (_, i) => '4-' + i);
  const days = {
    '2025-09-03': ['0-1', '0-2', '0-3', '5-1', '5-2'],
    '2025-09-04': big,
    '2025-09-05': ['0-999999'], // names no entry, still counted
  };
  const page = await env.open({ time: NOW, storage: { study: record(0, 0, { days }) } });
  await page.click('nav button:nth-child(2)');
  const cells = await page.$$eval('.day', (cs) => cs.map((c) => [c.className, c.getAttribute('aria-label'), c.textContent]));
  assert.deepEqual(cells[2], ['day done', '3日，已记5词', '35词']);
  assert.deepEqual(cells[3], ['day done', '4日，已记1000词', '41000']);
  assert.deepEqual(cells[4], ['day done', '5日，已记1词', '51词']);
  assert.deepEqual(cells[5], ['day', '6日，已记0词', '6']);
  assert.deepEqual(cells[14], ['day today', '15日，已记0词', '15']);
  await page.close();
});

test('paging crosses the year and "回到本月" follows the clock again', async () => {
  const page = await env.open({ time: NOW });
  await page.evaluate(() => historyView(new Date(2025, 0, 1)));
  await page.click('button[aria-label="上个月"]');
  assert.deepEqual(await month(page), {
    title: '2024年12月', heads: '一二三四五六日', blanks: 6, days: 31, today: 0, back: true });
  await page.click('button[aria-label="下个月"]');
  await page.click('button[aria-label="下个月"]');
  assert.equal((await month(page)).title, '2025年2月');
  await page.click('button.back');
  assert.deepEqual(await month(page), {
    title: '2025年9月', heads: '一二三四五六日', blanks: 0, days: 30, today: 1, back: false });
  assert.equal(await page.evaluate(() => historyMonth), null);
  assert.equal(await page.textContent('#study-tab'), '学习');
  assert.equal(await page.getAttribute('nav button:nth-child(2)', 'class'), 'on');
  await page.close();
});
