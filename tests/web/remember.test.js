'use strict';
// Remember and undo: the repeat guard, undo entries newest first, expiry, the
// study tab and the today line across local midnight.

const test = require('node:test');
const assert = require('node:assert/strict');
const { useBrowser, stored, studyView } = require('./harness.js');

const env = useBrowser();
const TODAY = '2025-03-05';
const NOW = Date.parse(TODAY + 'T10:00:00+08:00');

test('remembering records the word, guards repeats and moves on', async (t) => {
  const page = await env.open({ time: NOW });
  t.after(() => page.close());

  await page.click('#remember');
  let view = await studyView(page);
  let saved = await stored(page);
  assert.deepEqual(saved.days, { [TODAY]: ['0-0'] });
  assert.equal(saved.pos[0], 1);
  assert.deepEqual(saved.undoHistory, [{ book: 0, index: 0, date: TODAY, key: '0-0', added: true, next: 1, until: NOW + 8000 }]);
  assert.equal(view.today, '今日已记 1 词');
  assert.equal(view.summary, '1 / 4544');
  assert.equal(view.studyTab, '撤销');
  assert.equal(view.studyTabDisabled, false);

  await page.clock.runFor(399);
  await page.click('#remember');
  assert.deepEqual((await stored(page)).days[TODAY], ['0-0'], 'a press within 400 ms is ignored');

  await page.clock.runFor(1);
  await page.click('#remember');
  saved = await stored(page);
  assert.deepEqual(saved.days[TODAY], ['0-0', '0-1']);
  assert.equal(saved.pos[0], 2);

  // Going back to a word learned today and remembering it again is a review.
  await page.click('#prev');
  assert.match((await studyView(page)).today, /本词今日已记$/);
  await page.clock.runFor(400);
  await page.click('#remember');
  saved = await stored(page);
  assert.deepEqual(saved.days[TODAY], ['0-0', '0-1']);
  assert.equal(saved.pos[0], 2);
  assert.equal(saved.undoHistory.at(-1).added, false);

  // Undoing the review only moves back.
  await page.click('#study-tab');
  saved = await stored(page);
  assert.deepEqual(saved.days[TODAY], ['0-0', '0-1']);
  assert.equal(saved.pos[0], 1);
});

test('three undos take the presses back newest first', async (t) => {
  const page = await env.open({ time: NOW });
  t.after(() => page.close());
  for (let n = 0; n < 3; n++) {
    await page.click('#remember');
    await page.clock.runFor(500);
  }
  assert.deepEqual((await stored(page)).days[TODAY], ['0-0', '0-1', '0-2']);

  const expected = [[['0-0', '0-1'], 2], [['0-0'], 1], [undefined, 0]];
  for (const [list, pos] of expected) {
    await page.click('#study-tab');
    const saved = await stored(page);
    assert.deepEqual(saved.days[TODAY], list);
    assert.equal(saved.pos[0], pos);
  }
  const saved = await stored(page);
  assert.equal(TODAY in saved.days, false, 'a date whose list empties is removed');
  const view = await studyView(page);
  assert.equal(view.studyTabDisabled, true);
  assert.equal(view.summary, '0 / 4544');
});

test('undo after moving keeps the new position', async (t) => {
  const page = await env.open({ time: NOW });
  t.after(() => page.close());
  await page.click('#remember');
  await page.click('#next');
  await page.click('#study-tab');
  const saved = await stored(page);
  assert.equal(TODAY in saved.days, false);
  assert.equal(saved.pos[0], 2);
});

test('an undo in another book restores that book and redraws the current one', async (t) => {
  const page = await env.open({ time: NOW });
  t.after(() => page.close());
  await page.click('#remember');
  await page.evaluate(() => { state.book = 13; save(); render(); });
  await page.click('#study-tab');
  const saved = await stored(page);
  assert.equal(saved.pos[0], 0);
  assert.equal(saved.book, 13);
  assert.equal((await studyView(page)).book, '人教小学三年级');
});

test('undo windows expire by themselves and the record is stored again', async (t) => {
  const page = await env.open({ time: NOW });
  t.after(() => page.close());
  await page.click('#remember');
  await page.clock.runFor(3000);
  await page.click('#remember');
  assert.equal((await stored(page)).undoHistory.length, 2);

  await page.clock.runFor(5000);
  assert.equal((await stored(page)).undoHistory.length, 1, 'the first entry expires on its own');
  assert.equal((await studyView(page)).studyTabDisabled, false);

  await page.clock.runFor(3000);
  const saved = await stored(page);
  assert.deepEqual(saved.undoHistory, []);
  assert.deepEqual(saved.days[TODAY], ['0-0', '0-1'], 'expiry keeps the words');
  assert.equal((await studyView(page)).studyTabDisabled, true);
});

test('an undo entry stored before a reload stays undoable until its expiry', async (t) => {
  const entry = { book: 0, index: 0, date: TODAY, key: '0-0', added: true, next: 1, until: NOW + 3000 };
  const expired = { ...entry, index: 5, key: '0-5', until: NOW - 1 };
  const page = await env.open({
    time: NOW,
    storage: { study: { pos: [1], days: { [TODAY]: ['0-5', '0-0'] }, undoHistory: [expired, entry] } },
  });
  t.after(() => page.close());
  assert.deepEqual((await stored(page)).undoHistory, [entry], 'entries that expired while closed are dropped at start');
  assert.equal((await studyView(page)).studyTabDisabled, false);
  await page.click('#study-tab');
  const saved = await stored(page);
  assert.deepEqual(saved.days[TODAY], ['0-5']);
  assert.equal(saved.pos[0], 0);
});

test('remembering the last unlearned entry completes the book; undo reopens it', async (t) => {
  const days = [];
  for (let i = 0; i < 134; i++) if (i !== 40) days.push('13-' + i);
  const pos = new Array(23).fill(0);
  pos[13] = 40;
  const page = await env.open({ time: NOW, storage: { study: { book: 13, pos, days: { '2025-03-01': days } } } });
  t.after(() => page.close());

  await page.click('#remember');
  let view = await studyView(page);
  assert.equal(view.next, '本书已记完');
  assert.equal(view.rememberDisabled, true);
  assert.equal(view.summary, '134 / 134');
  assert.equal((await stored(page)).pos[13], 40, 'the position stays');

  await page.click('#study-tab');
  view = await studyView(page);
  assert.equal(view.next, '仅剩本词');
  assert.equal(view.rememberDisabled, false);
});

test('the study tab is the undo button only on the study page', async (t) => {
  const page = await env.open({ time: NOW });
  t.after(() => page.close());
  await page.click('#remember');
  const box = await page.evaluate(() => {
    const hub = subview('<b>标题</b>', render, '');
    report(hub, '<i>好</i>');
    return { title: hub.querySelector('h1').textContent, feedback: hub.querySelector('.feedback').textContent };
  });
  assert.deepEqual(box, { title: '<b>标题</b>', feedback: '<i>好</i>' });
  let view = await studyView(page);
  assert.equal(view.studyTab, '学习');
  assert.equal(view.studyTabDisabled, false);
  assert.deepEqual(await page.$$eval('nav button', (bs) => bs.map((b) => b.getAttribute('class'))), ['', '', 'on', '']);

  await page.click('#study-tab');
  view = await studyView(page);
  assert.equal(view.studyTab, '撤销');
  assert.equal((await stored(page)).pos[0], 1, 'going back to the study page undoes nothing');
  assert.deepEqual(await page.$$eval('nav button', (bs) => bs.map((b) => b.getAttribute('class'))), ['on', '', '', '']);
});

test('passing local midnight moves the today line and the next press to the new date', async (t) => {
  const lateEvening = Date.parse('2025-03-05T23:59:59.500+08:00');
  const page = await env.open({ time: lateEvening, storage: { study: { pos: [2], days: { [TODAY]: ['0-0', '0-1'] } } } });
  t.after(() => page.close());
  assert.equal((await studyView(page)).today, '今日已记 2 词');

  await page.clock.runFor(1000);
  assert.equal((await studyView(page)).today, '今日已记 0 词');
  await page.click('#remember');
  const saved = await stored(page);
  assert.deepEqual(saved.days, { [TODAY]: ['0-0', '0-1'], '2025-03-06': ['0-2'] });
});

test('a refused storage write keeps the change in memory until the next write stores it', async (t) => {
  const page = await env.open({ time: NOW });
  t.after(() => page.close());
  await page.evaluate(() => {
    window.realSetItem = Storage.prototype.setItem;
    Storage.prototype.setItem = () => { throw new DOMException('full', 'QuotaExceededError'); };
  });
  await page.click('#remember');
  const view = await studyView(page);
  assert.equal(view.today, '今日已记 1 词', 'the page goes on');
  assert.equal(await stored(page), null);

  await page.evaluate(() => { Storage.prototype.setItem = window.realSetItem; });
  await page.clock.runFor(400);
  await page.click('#remember');
  assert.deepEqual((await stored(page)).days[TODAY], ['0-0', '0-1']);
});
