'use strict';
// Sense marks (long press, keys), bookmarks and syllable marks.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { suite, record, stored } = require('./tools-helpers');

const env = suite();
const T0 = new Date('2025-03-05T10:00:00');

// "abandon", entry 1 of book 0, has two display lines of two senses each.
const ABANDON = record(0, 1, { glossVersion: 1 });

async function centre(page, selector) {
  const box = await page.locator(selector).first().boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

describe('sense marks', () => {
  test('display lines are cut at "；" into senses keyed by line and place', async () => {
    const page = await env.open({ storage: { study: ABANDON } });
    const lines = await page.evaluate(() => displayMeanings(0, 1));
    const want = lines.flatMap((line, r) => line.split('；').map((piece, c) => ['0-1-' + r + '-' + c, piece]));
    const senses = await page.$$eval('.study-meaning h2 .gloss', (ss) => ss.map((s) => [s.dataset.gloss, s.textContent]));
    assert.deepEqual(senses, want);
    assert.ok(want.length >= 2 && /^[a-z]+\. /.test(want[0][1]), 'the first sense keeps its tag');
    assert.equal(await page.$eval('.study-meaning h2', (h) => h.textContent), lines.join('\n'));
    await page.close();
  });

  test('a 500 ms press toggles once while held; a second one unmarks', async () => {
    const page = await env.open({ storage: { study: ABANDON }, time: T0 });
    const today = await page.textContent('#today-count');
    const sense = '[data-gloss="0-1-0-1"]';
    for (const marked of [true, false]) {
      const p = await centre(page, sense);
      await page.mouse.move(p.x, p.y);
      await page.mouse.down();
      await page.mouse.move(p.x + 6, p.y + 6); // within the 9-pixel limit
      await page.clock.runFor(499);
      assert.equal(await page.getAttribute(sense, 'aria-pressed'), String(!marked));
      await page.clock.runFor(1);
      assert.equal(await page.getAttribute(sense, 'aria-pressed'), String(marked));
      await page.clock.runFor(2000);
      await page.mouse.up();
      const highlights = (await stored(page)).highlights;
      assert.deepEqual(highlights, marked ? { '0-1-0-1': true } : {});
    }
    const rec = await stored(page);
    assert.deepEqual(rec.days, {});
    assert.equal(await page.textContent('#today-count'), today);
    await page.close();
  });

  test('short, moved, secondary-button and second-finger presses change nothing', async () => {
    const sense = '[data-gloss="0-1-1-1"]';
    const presses = {
      'released after 400 ms': async (page, p) => {
        await page.mouse.move(p.x, p.y);
        await page.mouse.down();
        await page.clock.runFor(400);
        await page.mouse.up();
      },
      'moved 10 pixels': async (page, p) => {
        await page.mouse.move(p.x, p.y);
        await page.mouse.down();
        await page.mouse.move(p.x + 6, p.y + 8);
        await page.clock.runFor(100);
        await page.mouse.move(p.x, p.y);
      },
      'secondary button': async (page, p) => {
        await page.mouse.move(p.x, p.y);
        await page.mouse.down({ button: 'right' });
      },
      'second finger': async (page) => {
        await page.$eval(sense, (s) => s.dispatchEvent(new PointerEvent('pointerdown', {
          bubbles: true, isPrimary: false, pointerId: 7, pointerType: 'touch', button: 0 })));
      },
    };
    for (const [name, press] of Object.entries(presses)) {
      const page = await env.open({ storage: { study: ABANDON }, time: T0 });
      await press(page, await centre(page, sense));
      await page.clock.runFor(1000);
      assert.equal(await page.getAttribute(sense, 'aria-pressed'), 'false', name);
      assert.equal(((await stored(page)).highlights || {})['0-1-1-1'], undefined, name);
      await page.close();
    }
  });

  test('holding Enter on a focused sense toggles it once', async () => {
    const page = await env.open({ storage: { study: ABANDON } });
    await page.focus('[data-gloss="0-1-0-0"]');
    for (let k = 0; k < 4; k++) await page.keyboard.down('Enter'); // later downs are repeats
    await page.keyboard.up('Enter');
    assert.deepEqual((await stored(page)).highlights, { '0-1-0-0': true });
    await page.close();
  });

  test('a refused write keeps the mark in memory and on screen', async () => {
    const page = await env.open({ storage: { study: ABANDON } });
    await page.evaluate(() => {
      Storage.prototype.setItem = () => { throw new DOMException('full', 'QuotaExceededError'); };
    });
    await page.focus('[data-gloss="0-1-0-0"]');
    await page.keyboard.press('Enter');
    assert.equal(await page.getAttribute('[data-gloss="0-1-0-0"]', 'aria-pressed'), 'true');
    assert.equal(await page.evaluate(() => state.highlights['0-1-0-0']), true);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a mark in the picker preview shows on the study page and updates the filter counts', async () => {
    // The stored mark beyond the entry's display lines does not count.
    const page = await env.open({ storage: { study: record(13, 0, {
      glossVersion: 1, bookmarks: { '13-0': true }, highlights: { '13-0-9-0': true } }) }, time: T0 });
    const word = await page.evaluate(() => books[13][0][0]);
    await page.click('button.pick');
    const count = (m) => page.textContent('.word-filters button[data-mode="' + m + '"] span');
    assert.deepEqual([await count(1), await count(2), await count(3)], ['1', '0', '0']);
    await page.fill('.picker-dialog input[type=search]', word);
    await page.click('.picker-dialog .strip button[data-index="0"]');
    const sense = '.picker-dialog .detail [data-gloss="13-0-0-0"]';
    const p = await centre(page, sense);
    await page.mouse.move(p.x, p.y);
    await page.mouse.down();
    await page.clock.runFor(500);
    await page.mouse.up();
    assert.equal(await page.getAttribute(sense, 'aria-pressed'), 'true');
    assert.equal(await page.getAttribute('.study-meaning [data-gloss="13-0-0-0"]', 'aria-pressed'), 'true');
    assert.deepEqual([await count(2), await count(3)], ['1', '1']);
    assert.equal(await page.getAttribute('.word-filters button[data-mode="3"]', 'aria-label'), 'Both 1 词，同时有书签和释义标记');
    await page.close();
  });
});

test('the bookmark button toggles the stored bookmark without a redraw', async () => {
  const page = await env.open({ storage: { study: ABANDON } });
  await page.$eval('button.bookmark', (b) => { b.dataset.kept = '1'; });
  for (const [pressed, label, marks] of [['true', '取消书签', { '0-1': true }], ['false', '添加书签', {}]]) {
    await page.click('button.bookmark');
    assert.equal(await page.getAttribute('button.bookmark', 'aria-pressed'), pressed);
    assert.equal(await page.getAttribute('button.bookmark', 'aria-label'), label);
    assert.deepEqual((await stored(page)).bookmarks, marks);
  }
  assert.equal(await page.getAttribute('button.bookmark', 'data-kept'), '1');
  assert.deepEqual((await stored(page)).days, {});
  await page.close();
});

describe('syllable marks', () => {
  // "adverb" is entry 93 of book 0.
  const ADVERB = record(0, 93);

  async function gapBox(page, k) {
    return page.locator('main h1 .syllable-gap').nth(k - 1).boundingBox();
  }

  test('a tap between "d" and "v" of "adverb" marks boundary 2; a second tap removes it', async () => {
    const page = await env.open({ storage: { study: ADVERB } });
    assert.equal(await page.textContent('main h1'), 'adverb');
    const box = await gapBox(page, 2);
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    assert.deepEqual((await stored(page)).syllables, { adverb: [2] });
    assert.equal(await page.getAttribute('main h1', 'aria-label'), 'ad/verb');
    assert.equal(await page.getAttribute('main h1 .syllable-gap >> nth=1', 'aria-pressed'), 'true');
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    assert.deepEqual((await stored(page)).syllables, {});
    assert.equal(await page.getAttribute('main h1', 'aria-label'), 'adverb');
    await page.close();
  });

  test('taps are matched by distance to the nearest gap', async () => {
    // A two-letter headword has one gap, so no neighbour competes.
    const page = await env.open({ storage: { study: ADVERB } });
    const at = await page.evaluate(() => books[0].findIndex((e) => /^[a-z]{2}$/.test(e[0])));
    await page.evaluate((i) => jump(i), at);
    const word = await page.evaluate((i) => books[0][i][0], at);
    const cases = [
      // press offset from the gap centre, release offset from the press, toggles
      { dx: 9, dy: 0, move: 0, toggles: true },
      { dx: -9, dy: 0, move: 0, toggles: true },
      { dx: 10, dy: 0, move: 0, toggles: false },
      { dx: -10, dy: 0, move: 0, toggles: false },
      { dx: 0, dy: 0, move: 9, toggles: false },
      { dx: 0, dy: 0, move: 8, toggles: true },
      { dx: 0, dy: 'above6', move: 0, toggles: false },
      { dx: 0, dy: 'above5', move: 0, toggles: true },
    ];
    for (const c of cases) {
      await page.evaluate(() => render());
      const box = await gapBox(page, 1);
      const x = box.x + box.width / 2 + c.dx;
      const y = c.dy === 'above6' ? box.y - 6 : c.dy === 'above5' ? box.y - 5 : box.y + box.height / 2;
      const inHeading = await page.evaluate(([px, py]) => !!document.elementFromPoint(px, py)?.closest('h1'), [x, y]);
      assert.ok(inHeading, 'the press lands on the heading: ' + JSON.stringify(c));
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x + c.move, y);
      await page.mouse.up();
      const marks = (await stored(page)).syllables || {};
      assert.deepEqual(marks[word], c.toggles ? [1] : undefined, JSON.stringify(c));
      if (c.toggles) await page.evaluate((w) => { delete state.syllables[w]; persistStudy(); }, word);
    }
    await page.close();
  });

  test('a second finger keeps the first finger\'s tap; numbers without a gap show no slash', async () => {
    const page = await env.open({ storage: { study: { ...ADVERB, syllables: { adverb: [2, 6] } } } });
    assert.equal(await page.getAttribute('main h1', 'aria-label'), 'ad/verb');
    const box = await gapBox(page, 4);
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.evaluate(([px, py]) => {
      const h = document.querySelector('main h1');
      const send = (type, pointerId, isPrimary, dx) => h.dispatchEvent(new PointerEvent(type, {
        bubbles: true, pointerId, isPrimary, pointerType: 'touch', button: 0, clientX: px + dx, clientY: py }));
      send('pointerdown', 3, true, 0);
      send('pointerdown', 4, false, 40);
      send('pointerup', 3, true, 0);
      send('pointerup', 4, false, 40);
    }, [x, y]);
    assert.deepEqual((await stored(page)).syllables, { adverb: [2, 4, 6] });
    assert.equal(await page.getAttribute('main h1', 'aria-label'), 'ad/ve/rb');
    await page.close();
  });

  test('marks follow the headword into other books; a stored non-list reads as none', async () => {
    const page = await env.open({ storage: { study: { ...ADVERB, syllables: { adverb: 'x' } } } });
    assert.equal(await page.getAttribute('main h1', 'aria-label'), 'adverb');
    const box = await gapBox(page, 2);
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    assert.deepEqual((await stored(page)).syllables, { adverb: [2] });
    const other = await page.evaluate(() => {
      for (let b = 1; b < books.length; b++) {
        const i = books[b].findIndex((e) => e[0] === 'adverb');
        if (i >= 0) return [b, i];
      }
      return null;
    });
    assert.ok(other, 'another book holds "adverb"');
    await page.evaluate(([b, i]) => { state.book = b; state.pos[b] = i; render(); }, other);
    assert.equal(await page.getAttribute('main h1', 'aria-label'), 'ad/verb');
    await page.close();
  });

  test('headwords of one character stay plain', async () => {
    const page = await env.open({ storage: { study: record(0, 0) } }); // "a"
    assert.equal(await page.$eval('main h1', (h) => h.outerHTML), '<h1>a</h1>');
    await page.close();
  });
});
