'use strict';
// Study page: shuffled orders, the next-entry walk, the order toggle, the book
// menu, the study keys and escaping of word data.

const test = require('node:test');
const assert = require('node:assert/strict');
const { useBrowser, stored, studyView } = require('./harness.js');

const env = useBrowser();
const TODAY = '2025-03-05';
const NOW = TODAY + 'T10:00:00+08:00';
const BOOK13 = 134;

// Word keys of book 13 for every entry index except those listed.
function allBut(...skip) {
  const keys = [];
  for (let i = 0; i < BOOK13; i++) if (!skip.includes(i)) keys.push('13-' + i);
  return keys;
}

function record(fields) {
  return { study: { book: 13, ...fields } };
}

// The current book's position as the page holds it.
const position = (page) => page.evaluate(() => state.pos[state.book]);

test('shuffled orders are fixed by the book and its size', async (t) => {
  const page = await env.open();
  t.after(() => page.close());
  const got = await page.evaluate(() => ({
    head0: shuffled[0].slice(0, 5),
    tail0: shuffled[0].slice(-3),
    head13: shuffled[13].slice(0, 7),
    words: shuffled[0].slice(0, 1).map((i) => books[0][i][0]),
    permutations: shuffled.every((list, b) => list.length === books[b].length &&
      new Set(list).size === list.length && list.every((i) => i >= 0 && i < list.length)),
  }));
  assert.deepEqual(got.head0, [93, 461, 41, 2015, 245]);
  assert.deepEqual(got.tail0, [4062, 3705, 2910]);
  assert.deepEqual(got.head13, [22, 8, 38, 90, 128, 62, 0]);
  assert.deepEqual(got.words, ['adverb']);
  assert.ok(got.permutations);
});

test('the order toggle keeps the entry and changes only its number', async (t) => {
  const page = await env.open({ storage: { study: { pos: [93] } } });
  t.after(() => page.close());
  let view = await studyView(page);
  assert.equal(view.word, 'adverb');
  assert.equal(view.pick, '选词 / 搜索 · 94 / 4544 ▾');
  assert.equal(view.order, '顺序 · 切换');

  await page.click('.order-toggle');
  view = await studyView(page);
  assert.equal(view.word, 'adverb');
  assert.equal(view.pick, '选词 / 搜索 · 1 / 4544 ▾');
  assert.equal(view.order, '乱序 · 切换');
  assert.equal(view.prevDisabled, true, 'sequence position 0 has no previous entry');
  const saved = await stored(page);
  assert.equal(saved.shuffle[0], true);
  assert.equal(saved.pos[0], 93);

  // In the shuffled order the next button follows the sequence: 93 → 461.
  await page.click('#next');
  assert.equal((await stored(page)).pos[0], 461);
  await page.click('#prev');
  assert.equal((await stored(page)).pos[0], 93);
});

test('the next button skips learned entries and shows the book state', async (t) => {
  const cases = [
    { name: 'last position wraps to the first unlearned entry', pos: 133, days: allBut(5, 6, 133), next: '下一个 →', target: 5 },
    { name: 'learned current entry with one other left', pos: 10, days: allBut(77), next: '下一个 →', target: 77 },
    { name: 'shuffled order skips by sequence', pos: 22, shuffle: true, days: ['13-8'], next: '下一个 →', target: 38 },
    { name: 'only the current entry left', pos: 50, days: allBut(50), next: '仅剩本词', nextDisabled: true },
    { name: 'every entry learned', pos: 50, days: allBut(), next: '本书已记完', nextDisabled: true, rememberDisabled: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const shuffle = new Array(23).fill(false);
      shuffle[13] = Boolean(c.shuffle);
      const pos = new Array(23).fill(0);
      pos[13] = c.pos;
      const page = await env.open({ time: NOW, storage: record({ pos, shuffle, days: { '2025-03-01': c.days } }) });
      try {
        const view = await studyView(page);
        assert.equal(view.next, c.next);
        assert.equal(view.nextDisabled, Boolean(c.nextDisabled));
        assert.equal(view.rememberDisabled, Boolean(c.rememberDisabled));
        assert.equal(view.summary, c.days.length + ' / ' + BOOK13);
        if (c.target !== undefined) {
          await page.keyboard.press('ArrowRight');
          assert.equal((await stored(page)).pos[13], c.target);
        }
      } finally {
        await page.close();
      }
    });
  }
});

test('day-list keys that name no entry count for their day only', async (t) => {
  const page = await env.open({ time: NOW, storage: { study: { days: { [TODAY]: ['0-4544', '0-0', '23-1', 'x'] } } } });
  t.after(() => page.close());
  const view = await studyView(page);
  assert.equal(view.today, '今日已记 4 词　·　本词今日已记');
  assert.equal(view.summary, '1 / 4544');
});

test('previous steps back without skipping, never wrapping', async (t) => {
  const pos = new Array(23).fill(0);
  pos[13] = 2;
  const page = await env.open({ storage: record({ pos, days: { [TODAY]: ['13-1'] } }) });
  t.after(() => page.close());
  await page.keyboard.press('ArrowLeft');
  assert.equal((await stored(page)).pos[13], 1, 'a learned entry is still reached by previous');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  const view = await studyView(page);
  assert.equal((await stored(page)).pos[13], 0);
  assert.equal(view.prevDisabled, true);
});

test('study keys hold back for dialogs, fields, modifiers and other views', async (t) => {
  const page = await env.open();
  t.after(() => page.close());
  const position = async () => page.evaluate(() => state.pos[0]);

  await page.evaluate(() => {
    const d = document.createElement('dialog');
    d.id = 'probe';
    document.body.append(d);
    d.showModal();
  });
  await page.keyboard.press('ArrowRight');
  assert.equal(await position(), 0, 'an open dialog holds the keys back');
  await page.evaluate(() => document.getElementById('probe').remove());

  await page.evaluate(() => {
    const input = document.createElement('input');
    input.id = 'field';
    document.querySelector('main').append(input);
  });
  await page.focus('#field');
  await page.keyboard.press('ArrowRight');
  assert.equal(await position(), 0, 'typing in a field moves nothing');
  await page.evaluate(() => document.activeElement.blur());

  await page.keyboard.press('Control+ArrowRight');
  assert.equal(await position(), 0);

  await page.keyboard.press('ArrowRight');
  assert.equal(await position(), 1);

  await page.evaluate(() => subview('其他', render, ''));
  await page.keyboard.press('ArrowRight');
  assert.equal(await position(), 1, 'the keys work only on the study page');
});

test('the book menu lists books in school order and switches books', async (t) => {
  const T = Date.parse(NOW);
  const page = await env.open({ time: T });
  t.after(() => page.close());

  await page.click('.book-trigger');
  const menu = page.locator('dialog.book-menu[open]');
  await menu.waitFor();
  assert.equal(await page.getAttribute('.book-trigger', 'aria-expanded'), 'true');
  assert.equal(await menu.getAttribute('aria-label'), '词书列表');
  const items = await menu.locator('button').evaluateAll((bs) => bs.map((b) => [Number(b.dataset.book), b.getAttribute('aria-pressed')]));
  assert.deepEqual(items.map(([id]) => id), [13, 14, 15, 16, 11, 17, 18, 19, 22, 12, 20, 21, 9, 0, 1, 3, 4, 2, 5, 6, 7, 8, 10]);
  assert.deepEqual(items.filter(([, p]) => p === 'true'), [[0, 'true']]);

  // The keys walk the list without wrapping.
  await menu.locator('button[data-book="13"]').focus();
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.book), '13');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.book), '15');

  // Choosing the current book only closes the menu.
  await menu.locator('button[data-book="0"]').click();
  await page.waitForSelector('dialog', { state: 'detached' });
  assert.equal(await stored(page), null, 'nothing is saved');
  assert.equal(await page.getAttribute('.book-trigger', 'aria-expanded'), 'false');

  // A backdrop click closes it too.
  await page.click('.book-trigger');
  await menu.waitFor();
  await page.mouse.click(470, 850);
  await page.waitForSelector('dialog', { state: 'detached' });

  await page.click('.book-trigger');
  await menu.locator('button[data-book="13"]').click();
  await page.waitForSelector('dialog', { state: 'detached' });
  const saved = await stored(page);
  assert.equal(saved.book, 13);
  assert.equal(saved.versions[13], T);
  assert.equal((await studyView(page)).book, '人教小学三年级');
});

test('the book menu is placed within the window', async (t) => {
  const cases = [
    { name: 'near the bottom of a short window it opens upward', viewport: { width: 480, height: 400 }, top: 200, left: 300, upward: true, maxHeight: 186 },
    { name: 'far from both edges of a tiny window it keeps 80 pixels', viewport: { width: 300, height: 150 }, top: 60, left: -40, upward: false, maxHeight: 80 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await env.open({ viewport: c.viewport });
      try {
        const trigger = await page.evaluate(({ top, left }) => {
          const b = document.querySelector('.book-trigger');
          Object.assign(b.style, { position: 'fixed', top: top + 'px', left: left + 'px', height: '30px' });
          const r = b.getBoundingClientRect();
          return { top: r.top, bottom: r.bottom };
        }, c);
        await page.click('.book-trigger', { force: true, position: { x: 50, y: 10 } });
        await page.waitForSelector('dialog.book-menu[open]');
        const box = await page.evaluate(() => {
          const m = document.querySelector('dialog.book-menu');
          const r = m.getBoundingClientRect();
          return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, maxHeight: m.style.maxHeight };
        });
        assert.equal(box.maxHeight, c.maxHeight + 'px');
        if (c.upward) assert.equal(box.bottom, trigger.top - 6);
        else assert.equal(box.top, trigger.bottom + 6);
        assert.ok(box.left >= 8, 'left edge ' + box.left);
        assert.ok(box.left <= Math.max(8, c.viewport.width - (box.right - box.left) - 8), 'left edge ' + box.left);
      } finally {
        await page.close();
      }
    });
  }
});

test('word data and stored texts are shown literally', async (t) => {
  const page = await env.open();
  t.after(() => page.close());
  const word = '<img src=x onerror="window.hit=1">&amp; \'it\'';
  const got = await page.evaluate((w) => {
    books[0][0][0] = w;
    books[0][0][1] = '<b>';
    shortMeanings[0][0] = ['n. <i>x</i>', 'v. &lt;'];
    render();
    return {
      h1: document.querySelector('h1').textContent,
      meaning: document.querySelector('.study-meaning h2').innerText,
      injected: document.querySelectorAll('main img, main i, main b:not(.summary b)').length,
    };
  }, word);
  assert.equal(got.h1, word);
  assert.equal(got.meaning, 'n. <i>x</i>\nv. &lt;');
  assert.equal(got.injected, 0);
  assert.equal(await page.evaluate(() => window.hit), undefined);
});

test('view helpers escape what they insert', async (t) => {
  const page = await env.open();
  t.after(() => page.close());
  const got = await page.evaluate(() => {
    const button = rowButton('user', '<b>甲</b>&', () => { window.clicked = true; }, 'row-probe');
    document.body.append(button);
    button.click();
    return {
      esc: [esc(5), esc('&amp;'), esc('"\'<>')],
      row: { id: button.id, type: button.type, label: button.querySelector('span').textContent, svgs: button.querySelectorAll('svg').length, clicked: window.clicked },
      attribute: (() => {
        const div = document.createElement('div');
        div.innerHTML = '<i title="' + esc('it\'s "x"') + '"></i>';
        return div.firstChild.title;
      })(),
    };
  });
  assert.deepEqual(got.esc, ['5', '&amp;amp;', '&quot;&#39;&lt;&gt;']);
  assert.deepEqual(got.row, { id: 'row-probe', type: 'button', label: '<b>甲</b>&', svgs: 2, clicked: true });
  assert.equal(got.attribute, 'it\'s "x"');
});

test('the account and AI tabs show a plain line while their views are not part of the page', async (t) => {
  const page = await env.open();
  for (const [n, view] of [[2, 'accountView'], [3, 'aiSearchView']]) {
    if (await page.evaluate((name) => typeof window[name] === 'function', view)) continue;
    await page.click(`nav button:nth-child(${n + 1})`);
    assert.ok((await page.textContent('section')).trim().length > 0, `${view}: a line stands in its place`);
    assert.equal(await page.getAttribute(`nav button:nth-child(${n + 1})`, 'class'), 'on');
    assert.equal(await page.textContent('#study-tab'), '学习');
  }
  assert.deepEqual(page.errors, []);
});

test('ten words studied with the keyboard alone: the focus stays on the pressed button', async (t) => {
  const page = await env.open({ time: NOW });
  const focused = () => page.evaluate(() => document.activeElement.id || document.activeElement.className);
  for (let n = 0; n < 30 && await focused() !== 'remember'; n++) await page.keyboard.press('Tab');
  assert.equal(await focused(), 'remember', 'Tab reaches 记住并继续');

  for (let n = 1; n <= 10; n++) {
    await page.keyboard.press('Enter');
    await page.clock.runFor(500); // past the repeat guard
    assert.equal(await focused(), 'remember', `after word ${n}`);
  }
  assert.equal((await stored(page)).days[TODAY].length, 10);
  assert.equal(await position(page), 10);

  // The study keys keep their meaning while a button has the focus.
  await page.keyboard.press('ArrowRight');
  assert.equal(await position(page), 11);
  await page.keyboard.press('ArrowLeft');
  assert.equal(await position(page), 10);
  await page.keyboard.press(' ');
  assert.equal((await stored(page)).days[TODAY].length, 10, 'Space plays the word and remembers nothing');
  assert.equal(await focused(), 'remember');

  // Any action button keeps the focus; one that the redraw disables hands it on.
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(), 'prev');
  await page.keyboard.press('Enter');
  assert.equal(await focused(), 'prev');
  assert.equal(await position(page), 9);
  await page.evaluate(() => jump(1));
  await page.focus('#prev');
  await page.keyboard.press('Enter');
  assert.equal(await position(page), 0);
  assert.equal(await focused(), 'remember', 'the first entry disables 上一个');
  assert.deepEqual(page.errors, []);
});

test('the book menu opens on the current book: in view, focused and marked alone', async (t) => {
  for (const [size, book] of [[{ width: 1280, height: 800 }, 0], [{ width: 1280, height: 800 }, 10], [{ width: 480, height: 400 }, 10]]) {
    const page = await env.open({ viewport: size, storage: record({ book }) });
    await page.click('.book-trigger');
    await page.waitForSelector('dialog.book-menu[open]');
    const got = await page.evaluate(() => {
      const menu = document.querySelector('dialog.book-menu').getBoundingClientRect();
      const item = document.activeElement;
      const r = item.getBoundingClientRect();
      return { book: item.dataset.book, pressed: item.getAttribute('aria-pressed'),
        inside: r.top >= menu.top && r.bottom <= menu.bottom };
    });
    assert.deepEqual(got, { book: String(book), pressed: 'true', inside: true }, `${size.width}x${size.height}, book ${book}`);
    await page.close();
  }
});

test('the page names its icon inside the access prefix', async (t) => {
  const page = await env.open();
  const icon = await page.evaluate(async () => {
    const link = document.querySelector('link[rel~="icon"]');
    const answer = await fetch(link.href);
    return { href: link.href, status: answer.status, type: answer.headers.get('Content-Type') };
  });
  assert.ok(icon.href.startsWith(env.address), icon.href);
  assert.equal(icon.status, 200);
  assert.match(icon.type, /^image\/svg\+xml/);
});
