'use strict';
// Layout and state marks of the page, read as computed styles in chromium at the window sizes
// where a broken rule shows. Screenshots of the main screens go to the build folder for review.

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { useBrowser } = require('./harness');

const SHOT_DIR = process.env.LANJIAN_SCREENSHOT_DIR || path.resolve(__dirname, '../../build/screenshots');
const SHOT_SIZES = ['1080x760', '440x560', '1000x700', '700x1000', '900x420', '360x740'];
const ADVERB = 93; // book 0, entry 93: "adverb"

const env = useBrowser();

// A fresh profile at the given size, showing the study page; `prepare` runs once against the
// stored record before the page is loaded again.
const open = (size, prepare) => env.open({ viewport: size, prepare });

const rect = (page, selector) => page.$eval(selector, (el) => {
  const r = el.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
});
const style = (page, selector, prop, pseudo = null) =>
  page.$eval(selector, (el, [p, ps]) => getComputedStyle(el, ps)[p], [prop, pseudo]);
const visible = (page, selector) => page.$$eval(selector, (els) => els.map((el) => el.getClientRects().length > 0));
const near = (actual, expected, what, tolerance = 0.75) =>
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual}, expected ${expected}`);

describe('landscape study page', () => {
  test('1000 x 700: word left, meanings right, and a long meaning scrolls inside its column', async () => {
    const page = await open('1000x700');
    const word = await rect(page, '.study-word');
    const meaning = await rect(page, '.study-meaning');
    assert.ok(word.right <= meaning.left + 1, 'the meanings stand right of the word');
    assert.ok(meaning.top < word.bottom && word.top < meaning.bottom, 'the columns share the row');
    assert.equal(await style(page, '.study-meaning', 'borderLeftWidth'), '1px');

    // Far more lines than the column holds.
    await page.$eval('.study-meaning h2', (meaning) => {
      meaning.textContent = Array.from({ length: 40 }, (_, k) => 'n. 第 ' + (k + 1) + ' 行释义；很长的解释').join('\n');
    });
    const fixed = ['header', '.study-selectors', '.actions', '#remember'];
    const before = await Promise.all(fixed.map((s) => rect(page, s)));
    const box = await rect(page, '.study-meaning');
    await page.mouse.move(box.left + box.width / 2, box.top + box.height / 2);
    await page.mouse.wheel(0, 1500);
    await page.waitForFunction(() => document.querySelector('.study-meaning').scrollTop > 0);

    const state = await page.evaluate(() => {
      const m = document.querySelector('.study-meaning');
      return { inner: m.scrollHeight > m.clientHeight, windowY: window.scrollY,
        pageTall: document.documentElement.scrollHeight, viewport: window.innerHeight,
        firstLine: m.querySelector('h2').getBoundingClientRect().top < m.getBoundingClientRect().top };
    });
    assert.ok(state.inner, 'the meanings overflow their column');
    assert.equal(state.windowY, 0, 'the window itself does not scroll');
    assert.ok(state.pageTall <= state.viewport, 'the page is no taller than the window');
    assert.ok(state.firstLine, 'the text scrolled up inside the column');
    assert.deepEqual(await Promise.all(fixed.map((s) => rect(page, s))), before, 'header, selectors and buttons stay put');
    const remember = await rect(page, '#remember');
    assert.ok(remember.bottom <= 700, 'the buttons stay inside the window');
  });

  test('a long meaning that overflows starts at its first line, a short one sits centred', async () => {
    const page = await open('1000x700');
    await page.waitForSelector('.study-examples:not([hidden])');
    // The meanings and the examples under them sit centred as one block.
    const short = await page.evaluate(() => {
      const m = document.querySelector('.study-meaning').getBoundingClientRect();
      const t = document.querySelector('.study-meaning h2').getBoundingClientRect();
      const e = document.querySelector('.study-examples').getBoundingClientRect();
      return { above: t.top - m.top, below: m.bottom - e.bottom, fits: e.bottom < m.bottom };
    });
    assert.ok(short.fits, 'the meanings and examples of "a" fit the column');
    near(short.above, short.below, 'a short text is centred vertically', 2);
    await page.$eval('.study-meaning h2', (meaning) => { meaning.textContent = Array(40).fill('n. 释义').join('\n'); });
    const top = await page.evaluate(() => document.querySelector('.study-meaning h2').getBoundingClientRect().top
      - document.querySelector('.study-meaning').getBoundingClientRect().top);
    near(top, 12, 'an overflowing text begins under the column padding');
  });
});

describe('window sizes', () => {
  // Each row: a viewport and computed values that its media rules set.
  const cases = [
    { size: '900x420', what: 'tighter landscape with the 44-px landscape header',
      checks: [['header', 'height', '44px'], ['.study-stage', 'paddingTop', '7px'], ['.study-setup', 'paddingTop', '2px'],
        ['.study-setup', 'paddingBottom', '6px'], ['.study-word', 'paddingTop', '5px'],
        ['main.study-page > footer', 'paddingBottom', '6px'], ['.pick', 'fontSize', '14px'],
        ['.study-progress .summary', 'fontSize', '13px']] },
    { size: '1080x760', what: 'default window: landscape wins over the width-800 rules',
      checks: [['header', 'height', 60.8], ['body', 'maxWidth', '1240px'], ['.pick', 'fontSize', '14px'],
        ['.study-progress .summary', 'fontSize', '13px'], ['#remember', 'height', '62px'],
        ['#remember', 'fontSize', 17.82], ['.actions', 'columnGap', 21.6],
        ['nav button', 'fontSize', '16px'], ['.study-stage', 'display', 'grid']] },
    { size: '820x1100', what: 'wide portrait',
      checks: [['header', 'height', '76px'], ['header', 'fontSize', '24px'], ['body', 'maxWidth', '820px'],
        ['.pick', 'fontSize', '16px'], ['#remember', 'height', '66px'], ['#remember', 'fontSize', '18px'],
        ['.actions', 'columnGap', '18px'], ['.study-stage', 'display', 'flex']] },
    { size: '700x480', what: 'short portrait',
      checks: [['header', 'height', '50px'], ['.study-stage', 'paddingTop', '10px'],
        ['main.study-page > footer', 'paddingTop', '4px'], ['main.study-page > footer', 'paddingBottom', '10px']] },
    { size: '600x900', what: 'compact navigation',
      checks: [['nav button', 'fontSize', '13px'], ['nav button', 'paddingLeft', '9px'], ['header', 'height', '76px']] },
    { size: '360x740', what: 'narrow phone',
      checks: [['body', 'paddingLeft', '14px'], ['#remember', 'fontSize', '13px'], ['.actions', 'columnGap', '6px'],
        ['nav button', 'fontSize', '13px'], ['.pick', 'fontSize', '12px'], ['.book-trigger', 'fontSize', '14px']] },
  ];
  for (const { size, what, checks } of cases) {
    test(`${size}: ${what}`, async () => {
      const page = await open(size);
      for (const [selector, prop, expected] of checks) {
        const value = await style(page, selector, prop);
        if (typeof expected === 'number') near(parseFloat(value), expected, `${selector} ${prop}`, 0.05);
        else assert.equal(value, expected, `${selector} ${prop}`);
      }
    });
  }

  test('700 x 1000: one column with the pen bar floating at the right edge', async () => {
    const page = await open('700x1000', () => localStorage.setItem('hand:' + studyKey(), '1'));
    const word = await rect(page, '.study-word');
    const meaning = await rect(page, '.study-meaning');
    assert.ok(meaning.top >= word.bottom, 'the meanings stand under the word');

    const bar = await rect(page, '#pens');
    assert.equal(await style(page, '#pens', 'position'), 'fixed');
    near(bar.right, 700 - 8, 'bar 8 px from the right edge');
    near(bar.top, 250, 'bar top a quarter of the way down');
    assert.equal(await style(page, '#pens', 'flexDirection'), 'column');
    assert.equal(await style(page, '#pens', 'zIndex'), '7');

    // Outside writing mode only the pencil; in it the pens that are on, the bin and the check mark.
    assert.deepEqual(await visible(page, '#pens > button'), [true, false, false, false, false]);
    await page.click('#pens > button:first-child');
    assert.deepEqual(await visible(page, '#pens > button'), [false, true, false, true, true],
      'the laser pen is off: its hidden attribute wins over the writing-mode rule');
    assert.equal(await style(page, 'body', 'touchAction'), 'none');
    assert.equal(await style(page, 'body', 'userSelect'), 'none');
  });

  test('the pen bar sits in the header on a wide window and hides with its attribute', async () => {
    const page = await open('1000x700', () => localStorage.setItem('hand:' + studyKey(), '1'));
    assert.equal(await style(page, '#pens', 'position'), 'static');
    const brand = await rect(page, 'header > :first-child');
    const bar = await rect(page, '#pens');
    near(bar.left - brand.right, 12, 'the bar follows the brand');
    await page.click('nav button:nth-child(2)');
    assert.deepEqual(await visible(page, '#pens, .ink-layer'), [false, false, false]);
  });
});

describe('the smallest windows', () => {
  // The host's minimum window at 100, 125 and 150 % display scaling, the sizes where the floating
  // pen bar used to land on the selectors, a phone, a tablet both ways, short landscape, desktop.
  const SIZES = ['440x560', '352x448', '293x373', '500x600', '600x520', '360x740', '768x1024', '1024x768',
    '1366x450', '900x420', '1280x800', '1080x760'];
  const BOTH_PENS = () => {
    localStorage.setItem('hand:' + studyKey(), '1');
    localStorage.setItem('laser:' + studyKey(), '1');
  };

  // Each visible control (and the count "N / M") whose centre, once scrolled into view, does not
  // hit the control itself; and each control whose box the pen bar's buttons overlap.
  const collisions = (page) => page.evaluate(() => {
    const name = (el) => el.id || el.getAttribute('aria-label') || el.className || el.textContent.slice(0, 10);
    const shown = (sel) => Array.from(document.querySelectorAll(sel)).filter((el) => el.getClientRects().length);
    const controls = shown('button:not(.syllable-gap), select, input, a, [role="button"], .summary b');
    const missed = [];
    for (const el of controls) {
      el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (!hit || !el.contains(hit)) missed.push(name(el) + ' under ' + (hit ? name(hit.closest('button') || hit) : 'nothing'));
    }
    window.scrollTo(0, 0);
    const pens = shown('#pens > button').map((el) => el.getBoundingClientRect());
    const covered = controls.filter((el) => !el.closest('#pens')).filter((el) => {
      const r = el.getBoundingClientRect();
      return pens.some((p) => p.left < r.right && r.left < p.right && p.top < r.bottom && r.top < p.bottom);
    }).map(name);
    return { missed, covered };
  });

  for (const size of SIZES) {
    test(`${size}: no control covers another, with the pen bar shown and in writing mode`, async () => {
      const page = await open(size, BOTH_PENS);
      assert.deepEqual(await collisions(page), { missed: [], covered: [] }, 'reading');
      await page.click('#pens > button:first-child');
      assert.deepEqual(await collisions(page), { missed: [], covered: [] }, 'writing');
      const header = await rect(page, 'header');
      const nav = await rect(page, 'nav');
      assert.ok(nav.top >= header.top && nav.bottom <= header.bottom,
        `the navigation track (${nav.top}-${nav.bottom}) stays inside the header (${header.top}-${header.bottom})`);
    });
  }

  test('the action row stays in the minimum windows without scrolling, also under a two-line headword', async () => {
    fs.mkdirSync(SHOT_DIR, { recursive: true });
    // "adverb", and "telecommunications", which takes two lines at these widths.
    for (const [book, index] of [[0, ADVERB], [1, 3598]]) {
      for (const size of ['440x560', '352x448', '293x373']) {
        const page = await open(size, () => localStorage.setItem('hand:' + studyKey(), '1'));
        await page.evaluate(([b, i]) => { state.book = b; jump(i); }, [book, index]);
        const view = await page.evaluate(() => {
          const h1 = document.querySelector('main.study-page h1');
          return { lines: Math.round(h1.getBoundingClientRect().height / parseFloat(getComputedStyle(h1).lineHeight)),
            tall: document.documentElement.scrollHeight, height: innerHeight, y: scrollY };
        });
        const what = `${size}, ${view.lines}-line headword`;
        if (book === 1) assert.ok(view.lines >= 2, `${what}: the long headword wraps`);
        const actions = await rect(page, '.actions');
        assert.ok(actions.top >= 0 && actions.bottom <= view.height, `${what}: action row ${actions.top}-${actions.bottom}`);
        assert.ok(view.tall <= view.height && view.y === 0, `${what}: the window does not scroll`);
        if (book === 0 && size !== '352x448') await page.screenshot({ path: path.join(SHOT_DIR, `smallest-${size}.png`) });
        await page.close();
      }
    }
  });

  test('landscape: the bookmark follows the picker button at the row\'s gap', async () => {
    for (const size of ['1280x800', '1024x768', '900x420']) {
      const page = await open(size);
      const gap = parseFloat(await style(page, '.study-selectors', 'columnGap'));
      near((await rect(page, '.bookmark')).left - (await rect(page, '.pick')).right, gap, `${size} bookmark after the picker button`);
      await page.close();
    }
  });
});

describe('picker layouts', () => {
  test('landscape: a full-height sheet fixed to the right edge over a lighter backdrop', async () => {
    const page = await open('1000x700');
    await page.click('.pick');
    await page.waitForSelector('dialog.picker-dialog[open]');
    const sheet = await rect(page, 'dialog.picker-dialog');
    assert.equal(await style(page, 'dialog.picker-dialog', 'position'), 'fixed');
    near(sheet.right, 1000, 'right edge');
    near(sheet.top, 0, 'top');
    near(sheet.height, 700, 'full height');
    near(sheet.width, 430, 'width 43 % of the window');
    assert.equal(await style(page, 'dialog.picker-dialog', 'borderTopLeftRadius'), '20px');
    assert.equal(await style(page, 'dialog.picker-dialog', 'borderTopRightRadius'), '0px');
    assert.equal(await style(page, 'dialog.picker-dialog', 'backgroundColor', '::backdrop'), 'rgba(12, 35, 30, 0.17)');
    // The grid takes whatever height is left, so the legend ends at the sheet's inner bottom edge.
    const legend = await rect(page, 'dialog.picker-dialog > small');
    const padding = parseFloat(await style(page, 'dialog.picker-dialog', 'paddingBottom'));
    near(legend.bottom, sheet.bottom - padding, 'no room left under the grid', 1);
  });

  test('portrait: a centred dialog over the darker backdrop, never taller than 94 % of a short window', async () => {
    const page = await open('440x500');
    await page.click('.pick');
    await page.waitForSelector('dialog.picker-dialog[open]');
    const box = await rect(page, 'dialog.picker-dialog');
    assert.ok(box.height <= 500 * 0.94 + 0.5, `height ${box.height}`);
    near(box.left, 440 - box.right, 'centred horizontally');
    assert.equal(await style(page, 'dialog.picker-dialog', 'backgroundColor', '::backdrop'), 'rgba(12, 35, 30, 0.32)');
    assert.deepEqual(await visible(page, 'dialog.picker-dialog > small'), [false], 'the colour hint gives way');
  });

  test('360 wide: each filter count sits on its own line under its label', async () => {
    const page = await open('360x740');
    await page.click('.pick');
    await page.waitForSelector('dialog.picker-dialog[open]');
    const filters = await page.$$eval('.word-filters button', (buttons) => buttons.map((b) => {
      const range = document.createRange();
      range.selectNodeContents(b.firstChild);
      const label = range.getBoundingClientRect();
      const count = b.querySelector('span').getBoundingClientRect();
      return { gap: count.top - label.bottom, button: b.getBoundingClientRect().height, wraps: b.scrollWidth > b.clientWidth };
    }));
    for (const f of filters) {
      assert.ok(f.gap >= 0 && f.gap <= 4, `count on the line under its label (gap ${f.gap})`);
      assert.ok(!f.wraps, 'no filter overflows its share');
    }
  });
});

describe('state marks', () => {
  test('disabled looks: previous 0.35, next, remember (a finished book) and study tab 0.45', async () => {
    const page = await open('440x560');
    const enabled = await page.$eval('#remember', (b) => [getComputedStyle(b).backgroundColor, getComputedStyle(b).color]);
    await page.evaluate(() => {
      document.querySelector('#next').disabled = true;
      document.querySelector('#remember').disabled = true;
    });
    // At the first entry the previous button is disabled, and with no undo the study tab is too.
    const rows = [['#prev', '0.35', 'default'], ['#next', '0.45', 'default'], ['#study-tab', '0.45', 'default'],
      ['#remember', '0.45', 'default']];
    for (const [selector, opacity, cursor] of rows) {
      assert.equal(await page.$eval(selector, (b) => b.disabled), true, `${selector} is disabled`);
      assert.equal(await style(page, selector, 'opacity'), opacity, `${selector} opacity`);
      if (cursor) assert.equal(await style(page, selector, 'cursor'), cursor, `${selector} cursor`);
    }
    const disabled = await page.$eval('#remember', (b) => [getComputedStyle(b).backgroundColor, getComputedStyle(b).color]);
    assert.deepEqual(disabled, enabled, 'a disabled remember button keeps its colours, only dimmed');
  });

  test('a marked syllable gap draws a red slash tilted 12 degrees and opens no gap in the word', async () => {
    const page = await open('440x560');
    await page.evaluate((n) => { state.book = 0; jump(n); }, ADVERB);
    assert.equal(await page.textContent('h1'), 'adverb');
    const letters = () => page.$$eval('.syllable-unit', (units) => units.map((u) => u.getBoundingClientRect().left));
    const before = await letters();
    await page.$$eval('.syllable-gap', (gaps) => gaps[1].click()); // between "d" and "v"
    assert.equal(await page.getAttribute('h1', 'aria-label'), 'ad/verb');
    const slash = await page.$eval('.syllable-gap[aria-pressed="true"]', (gap) => {
      const s = getComputedStyle(gap, '::after');
      const m = new DOMMatrixReadOnly(s.transform);
      return { angle: Math.atan2(m.b, m.a) * 180 / Math.PI, colour: s.backgroundColor,
        height: parseFloat(s.height), em: parseFloat(getComputedStyle(gap).fontSize) };
    });
    near(slash.angle, 12, 'clockwise tilt in degrees', 0.01);
    assert.equal(slash.colour, 'rgb(198, 40, 40)');
    near(slash.height, slash.em * 0.95, 'slash 0.95 letter-heights tall');
    assert.deepEqual(await letters(), before, 'the letters stay where they were');
    assert.equal(await style(page, '.syllable-gap', 'pointerEvents'), 'none');
  });

  test('marks set by the scripts: tab, sense, bookmark, picker cells and calendar days', async () => {
    const page = await open('1080x760', () => {
      state.days[dateKey()] = ['0-1', '0-2'];
      state.bookmarks = { '0-0': true };
      save();
    });
    assert.equal(await style(page, 'nav button.on', 'backgroundColor'), 'rgb(255, 255, 255)');
    assert.equal(await style(page, '.bookmark', 'color'), 'rgb(21, 151, 105)');
    await page.$eval('.gloss', (g) => g.setAttribute('aria-pressed', 'true'));
    // The surface fades in over 0.15 s.
    await page.waitForFunction(() => getComputedStyle(document.querySelector('.gloss')).backgroundColor === 'rgb(215, 243, 231)');

    await page.click('.pick');
    await page.waitForSelector('.nums .strip button.current');
    assert.equal(await style(page, '.strip button.current', 'backgroundColor'), 'rgb(25, 62, 53)');
    assert.equal(await style(page, '.strip button.learned', 'backgroundColor'), 'rgb(222, 245, 236)');
    const cell = await rect(page, '.strip button');
    near(cell.height, 62, 'cell height of the 68-px row pitch');
    assert.equal(await style(page, '.word-filters [aria-pressed="true"]', 'fontWeight'), '600');
    await page.keyboard.press('Escape');

    await page.click('nav button:nth-child(2)');
    await page.waitForSelector('.month');
    assert.equal(await style(page, '.day.done', 'backgroundColor'), 'rgb(227, 246, 238)');
    assert.match(await style(page, '.day.today', 'boxShadow'), /inset/);
    const columns = (await style(page, '.grid', 'gridTemplateColumns')).split(' ');
    assert.equal(columns.length, 7);
    assert.deepEqual(page.errors.map(String), []);
  });

  test('a sub-view shows its feedback region only while it holds a message', async () => {
    const page = await open('440x560');
    await page.evaluate(() => { window.box = subview('账号管理', () => {}, ''); });
    assert.deepEqual(await visible(page, '.feedback'), [false]);
    await page.evaluate(() => report(window.box, '用户名已更新'));
    assert.deepEqual(await visible(page, '.feedback'), [true]);
    await page.evaluate(() => report(window.box, ''));
    assert.deepEqual(await visible(page, '.feedback'), [false]);
  });

  test('the friends list keeps every row\'s state in the narrowest windows', async () => {
    for (const size of ['480x700', '440x560']) {
      const page = await open(size);
      const rows = await page.evaluate(() => {
        session = { id: 7, name: 'reader', token: 'x', base: BASE };
        friendsView();
        const me = { id: 7, name: 'reader' };
        page.querySelector('#people').innerHTML =
          personRow({ id: 8, name: 'gus', accepted: false, sender: 7 }, me) +
          personRow({ id: 9, name: 'fay-with-a-long-name', accepted: false, sender: 9 }, me);
        // The text a reader sees in each row: what is drawn and not cut off by its box.
        return Array.from(page.querySelectorAll('.person'), (row) => {
          const box = row.getBoundingClientRect();
          return Array.from(row.querySelectorAll('span:not(.avatar), small, [data-action]'), (el) => {
            const r = el.getBoundingClientRect();
            const whole = r.width > 0 && r.left >= box.left - 0.5 && r.right <= box.right + 0.5 && el.scrollWidth <= el.clientWidth + 1;
            return whole || el.matches('span') ? el.textContent : '(' + el.textContent + ' cut)';
          }).join(' ');
        });
      });
      assert.deepEqual(rows, ['gus 待通过 撤回', 'fay-with-a-long-name 申请添加 通过 拒绝'], size);
    }
  });

  test('Chinese text renders with Noto Sans CJK', async () => {
    const page = await open('1080x760');
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const { root } = await cdp.send('DOM.getDocument');
    for (const selector of ['#remember', '.study-meaning .gloss']) {
      const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
      const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
      assert.ok(fonts.some((f) => /Noto Sans CJK/.test(f.familyName)), `${selector}: ${fonts.map((f) => f.familyName)}`);
    }
  });
});

describe('screenshots', () => {
  test('study page, book menu, picker and calendar at the six window sizes', async () => {
    fs.mkdirSync(SHOT_DIR, { recursive: true });
    for (const size of SHOT_SIZES) {
      const page = await open(size, () => {
        const two = (n) => String(n).padStart(2, '0');
        const now = new Date();
        const key = (d) => now.getFullYear() + '-' + two(now.getMonth() + 1) + '-' + two(d);
        state.days[key(1)] = ['0-1', '0-2', '0-3'];
        state.days[key(2)] = Array.from({ length: 1200 }, (_, k) => '0-' + k);
        state.days[dateKey()] = ['0-4'];
        state.pos[0] = 4;
        save();
      });
      const shot = (name) => page.screenshot({ path: path.join(SHOT_DIR, `${size}-${name}.png`) });
      await shot('study');
      await page.click('.book-trigger');
      await page.waitForSelector('dialog.book-menu[open]');
      await shot('book-menu');
      await page.keyboard.press('Escape');
      await page.click('.pick');
      await page.waitForSelector('.nums .strip button');
      await shot('picker');
      await page.keyboard.press('Escape');
      await page.click('nav button:nth-child(2)');
      await page.waitForSelector('.month');
      await shot('calendar');
      assert.deepEqual(page.errors.map(String), [], size);
    }
  });
});
