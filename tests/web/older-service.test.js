'use strict';
// The page against a cloud service that predates the calls it makes: the probe's label,
// the friends view's upgrade text, and sync showing the error's own message.

const test = require('node:test');
const assert = require('node:assert/strict');
const { useOlderService } = require('./cloud.js');

const { env, older } = useOlderService();

test('the probe reports an older service for 401 and 404 from /api/info', async (t) => {
  const page = await env.open();
  t.after(() => page.close());
  await page.click('nav button:nth-child(3)');
  for (const [status, label] of [[404, '已连接 · 服务端待升级'], [401, '已连接 · 服务端待升级'],
                                 [500, '暂时离线'], [200, '已连接']]) {
    older.status = status;
    await page.evaluate(() => window.dispatchEvent(new Event('online')));
    await page.waitForFunction((l) => document.getElementById('online').textContent === l, label);
  }
  assert.ok(older.paths.every((p) => p === '/api/info'));
});

test('friends on an older service ask for an upgrade; sync shows its own message', async (t) => {
  older.status = 404;
  older.body = JSON.stringify({ error: '未知接口' });
  t.after(() => { older.body = '{}'; });
  const page = await env.open();
  t.after(() => page.close());
  const base = await page.evaluate(() => BASE);
  await page.evaluate((record) => localStorage.setItem('cloudSession', JSON.stringify(record)),
                      { token: 't', name: 'old', id: '7', base });
  await page.reload();
  await page.waitForSelector('main.study-page');
  await page.click('nav button:nth-child(3)');
  await page.waitForFunction(() => document.querySelector('.sync-status').textContent === '未知接口。本机记录已保留。');
  assert.equal(await page.textContent('#friends span'), '好友');
  await page.click('#friends');
  await page.waitForFunction(() => document.querySelector('.feedback').textContent === '服务器需要升级至岚笺 3.0');
  assert.deepEqual(page.errors, []);
});

test('a sync answer without its fields, and one from a service that keeps two books', async (t) => {
  const page = await env.open();
  t.after(() => page.close());
  const base = await page.evaluate(() => BASE);
  older.status = 200;
  t.after(() => { older.status = 404; older.body = '{}'; });
  await page.evaluate((record) => localStorage.setItem('cloudSession', JSON.stringify(record)),
                      { token: 't', name: 'old', id: '7', base });
  await page.reload();
  await page.waitForSelector('main.study-page');
  await page.click('nav button:nth-child(3)');
  // Versions that are none (beyond 2^53 - 1, negative, fractions, text) are not adopted.
  const odd = Array.from({ length: 23 }, () => [0, 0]);
  odd.splice(1, 5, [5, 1e300], [6, 2 ** 53], [7, -1], [8, 1.5], [9, '7']);
  const cases = [
    ['{}', '未收到同步结果。本机记录已保留。'],
    [JSON.stringify({ days: {}, positions: odd }), /^已同步 · /],
    ['{"days":{"2025-01-02":["0-7"]},"positions":[[3,5],[0,0]]}', '旧版服务端仅同步四、六级 · 其他词书记录保存在本机'],
  ];
  for (const [body, shown] of cases) {
    older.body = body;
    await page.click('#sync-now');
    await page.waitForFunction(([s, pattern]) => {
      const text = document.querySelector('.sync-status').textContent;
      return pattern ? new RegExp(pattern).test(text) : text === s;
    }, typeof shown === 'string' ? [shown, null] : [null, shown.source]);
  }
  const kept = await page.evaluate(() => [state.days['2025-01-02'], state.pos.slice(0, 6), state.versions.slice(0, 6), state.book]);
  assert.deepEqual(kept, [['0-7'], [3, 0, 0, 0, 0, 0], [5, 0, 0, 0, 0, 0], 0]);
});

test('a service that answers no review cards leaves the cards on this device as they are', async (t) => {
  const card = { due: '2025-01-09', stability: 3, difficulty: 5, reps: 1, lapses: 0, state: 2, last: 1736000000000 };
  const page = await env.open({ storage: { study: { book: 0, days: { '2025-01-02': ['0-7'] }, reviews: { '0-7': card } } } });
  t.after(() => page.close());
  const base = await page.evaluate(() => BASE);
  older.status = 200;
  older.body = JSON.stringify({ days: { '2025-01-02': ['0-7', '0-8'] }, positions: new Array(23).fill([0, 0]) });
  t.after(() => { older.status = 404; older.body = '{}'; });
  const account = { token: 't', name: 'old', id: '8', base };
  await page.evaluate(([record, guest]) => {
    localStorage.setItem('cloudSession', JSON.stringify(record));
    localStorage.setItem(studyKey(record), guest);
  }, [account, await page.evaluate(() => localStorage.getItem('study'))]);
  await page.reload();
  await page.waitForSelector('main.study-page');
  await page.click('nav button:nth-child(3)');
  await page.click('#sync-now');
  await page.waitForFunction(() => document.querySelector('.sync-status').textContent.startsWith('已同步 · '));
  const after = await page.evaluate(() => [state.days['2025-01-02'], state.reviews]);
  assert.deepEqual(after, [['0-7', '0-8'], { '0-7': card }]);
  assert.deepEqual(page.errors, []);
});
