'use strict';
// The writing overlay: pen switches, strokes clipped around controls, the laser fade, and ink
// kept across words and tabs.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { suite, record } = require('./tools-helpers');

const env = suite();
const T0 = new Date('2025-03-05T10:00:00');
const HAND = 0;
const LASER = 1;
const ON = (hand, laser) => ({ 'hand:study': hand ? '1' : '0', 'laser:study': laser ? '1' : '0' });

function openWith(switches, extra = {}) {
  return env.open({ storage: { study: record(0, 93), ...switches }, ...extra });
}

const penButton = (page, label) => page.locator('#pens button[aria-label="' + label + '"]');

// The alpha of a layer's bitmap at a point of the viewport.
function inkAt(page, layer, x, y) {
  return page.evaluate(([k, px, py]) => {
    const c = document.querySelectorAll('canvas.ink-layer')[k];
    const s = c.width / document.documentElement.clientWidth;
    return c.getContext('2d').getImageData(Math.floor(px * s), Math.floor(py * s), 1, 1).data[3];
  }, [layer, x, y]);
}

function layerEmpty(page, layer) {
  return page.evaluate((k) => {
    const c = document.querySelectorAll('canvas.ink-layer')[k];
    return c.getContext('2d').getImageData(0, 0, c.width, c.height).data.every((v, i) => i % 4 !== 3 || v === 0);
  }, layer);
}

// A point of the study page well away from every control (as the overlay sees them).
function blankPoint(page, near = { x: 0.5, y: 0.5 }) {
  return page.evaluate((n) => {
    const controls = 'button:not(.syllable-gap), select, input, textarea, a, dialog, #pens, [role="button"]';
    const boxes = Array.from(document.querySelectorAll(controls)).map((e) => e.getBoundingClientRect());
    const clear = (x, y) => boxes.every((r) => x < r.left - 12 || x > r.right + 12 || y < r.top - 12 || y > r.bottom + 12)
      && !document.elementFromPoint(x, y)?.closest(controls);
    for (let d = 0; d < 400; d += 4) {
      for (const [dx, dy] of [[d, 0], [-d, 0], [0, d], [0, -d], [d, d], [-d, -d]]) {
        const x = Math.round(innerWidth * n.x + dx) + 0.5;
        const y = Math.round(innerHeight * n.y + dy) + 0.5;
        if (x > 0 && y > 0 && x < innerWidth && y < innerHeight && clear(x, y)) return { x, y };
      }
    }
    throw new Error('no blank point');
  }, near);
}

async function stroke(page, from, to = from) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(to.x, to.y, { steps: 8 });
  await page.mouse.up();
}

test('the switches decide which pens the bar offers, on the study page only', async () => {
  const cases = [
    { hand: false, laser: false, bar: false },
    { hand: true, laser: false, bar: true, selected: '手写笔' },
    { hand: false, laser: true, bar: true, selected: '演示笔' },
    { hand: true, laser: true, bar: true, selected: '手写笔' },
  ];
  for (const c of cases) {
    const page = await openWith(ON(c.hand, c.laser));
    const name = JSON.stringify(c);
    assert.equal(await page.$eval('#pens', (b) => b.hidden), !c.bar, name);
    assert.equal(await penButton(page, '手写笔').evaluate((b) => b.hidden), !c.hand, name);
    assert.equal(await penButton(page, '演示笔').evaluate((b) => b.hidden), !c.laser, name);
    if (c.selected) assert.equal(await penButton(page, c.selected).getAttribute('aria-pressed'), 'true', name);
    await page.click('nav button:nth-child(2)');
    assert.equal(await page.$eval('#pens', (b) => b.hidden), true, name + ' on the calendar');
    await page.close();
  }
});

test('the pen switches store per profile and turning one off erases its ink', async () => {
  const page = await openWith(ON(false, false));
  await page.evaluate(() => {
    const box = document.createElement('div');
    box.className = 'hub';
    box.innerHTML = '<div class="subhead"><h1>账号管理</h1></div><p>rest</p>';
    document.body.append(box);
    addPenSettings(box);
  });
  const hand = page.locator('.pen-settings button', { hasText: '手写笔' });
  assert.equal(await page.$eval('.subhead', (h) => h.nextElementSibling.className), 'pen-settings');
  assert.equal(await hand.getAttribute('role'), 'switch');
  assert.equal(await hand.getAttribute('aria-checked'), 'false');
  await hand.click();
  assert.equal(await hand.getAttribute('aria-checked'), 'true');
  assert.equal(await page.evaluate(() => localStorage.getItem('hand:study')), '1');
  await page.evaluate(() => render());
  assert.equal(await page.$eval('#pens', (b) => b.hidden), false);
  await penButton(page, '书写工具').click();
  const p = await blankPoint(page);
  await stroke(page, p);
  assert.ok(await inkAt(page, HAND, p.x, p.y) > 0);
  await hand.click();
  assert.equal(await page.evaluate(() => localStorage.getItem('hand:study')), '0');
  assert.equal(await layerEmpty(page, HAND), true);
  await page.close();
});

describe('strokes', () => {
  test('a tap leaves a round dot of the pen colour; other buttons and fingers draw nothing', async () => {
    const page = await openWith(ON(true, false));
    await penButton(page, '书写工具').click();
    assert.equal(await page.$eval('#pens', (b) => b.classList.contains('active')), true);
    assert.equal(await page.$eval('body', (b) => b.classList.contains('writing')), true);
    const p = await blankPoint(page);
    await page.mouse.click(p.x, p.y);
    const colour = await page.evaluate(([x, y]) => Array.from(document.querySelector('canvas.ink-layer')
      .getContext('2d').getImageData(Math.floor(x), Math.floor(y), 1, 1).data), [p.x, p.y]);
    assert.ok(colour[3] > 0, 'a dot at the tap');
    assert.deepEqual(colour.slice(0, 3), [0xbd, 0x29, 0x35]);
    assert.equal(await inkAt(page, HAND, p.x + 3, p.y), 0, 'no wider than the pen');

    const q = await blankPoint(page, { x: 0.3, y: 0.5 });
    await page.mouse.move(q.x, q.y);
    await page.mouse.down({ button: 'right' });
    await page.mouse.move(q.x + 30, q.y, { steps: 4 });
    await page.mouse.up({ button: 'right' });
    await page.evaluate(([x, y]) => document.body.dispatchEvent(new PointerEvent('pointerdown', {
      bubbles: true, isPrimary: false, pointerId: 9, pointerType: 'touch', button: 0, clientX: x, clientY: y })), [q.x, q.y + 20]);
    assert.equal(await inkAt(page, HAND, q.x + 15, q.y), 0, 'secondary button');
    assert.equal(await inkAt(page, HAND, q.x, q.y + 20), 0, 'second finger');

    await penButton(page, '清空笔迹').click();
    assert.equal(await layerEmpty(page, HAND), true);
    assert.equal(await page.$eval('body', (b) => b.classList.contains('writing')), true, 'still writing');
    await page.close();
  });

  test('in the dark theme both inks are lighter and stand out from the ground by 3:1 or more', async () => {
    const page = await openWith(ON(true, true), { time: T0, storage: { study: record(0, 93), ...ON(true, true), appearance: 'dark' } });
    await penButton(page, '书写工具').click();
    const p = await blankPoint(page);
    const dotAt = (layer) => page.evaluate(([k, x, y]) => Array.from(document.querySelectorAll('canvas.ink-layer')[k]
      .getContext('2d').getImageData(Math.floor(x), Math.floor(y), 1, 1).data), [layer, p.x, p.y]);
    await page.mouse.click(p.x, p.y);
    const hand = await dotAt(HAND);
    await penButton(page, '演示笔').click();
    await page.mouse.click(p.x, p.y);
    const laser = await dotAt(LASER);
    const ground = await page.evaluate(() => getComputedStyle(document.body).backgroundColor.match(/\d+/g).map(Number));
    const luminance = ([r, g, b]) => [r, g, b].map((c) => (c / 255 <= 0.04045 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4))
      .reduce((sum, c, k) => sum + c * [0.2126, 0.7152, 0.0722][k], 0);
    for (const [name, ink] of [['hand', hand], ['laser', laser]]) {
      assert.ok(ink[3] > 0, name + ' ink at the tap');
      assert.notDeepEqual(ink.slice(0, 3), [0xbd, 0x29, 0x35], name + ' ink is not the light theme\'s');
      const ratio = (luminance(ink) + 0.05) / (luminance(ground) + 0.05);
      assert.ok(ratio >= 3, name + ' ink contrast ' + ratio.toFixed(2));
    }
    await page.close();
  });

  test('a stroke across controls leaves no ink inside their boxes; a press on one works it', async () => {
    const page = await openWith(ON(true, false));
    await penButton(page, '书写工具').click();
    const box = await page.locator('#remember').boundingBox();
    const y = Math.round(box.y + box.height / 2) + 0.5;
    const [from, to] = await Promise.all([blankPoint(page, { x: 0.02, y: y / 900 }), blankPoint(page, { x: 0.98, y: y / 900 })]);
    await stroke(page, { x: from.x, y }, { x: to.x, y });
    const { inside, outside } = await page.evaluate(([x0, x1, py]) => {
      const controls = 'button:not(.syllable-gap), select, input, textarea, a, dialog, #pens, [role="button"]';
      const rects = Array.from(document.querySelectorAll(controls)).map((e) => e.getBoundingClientRect())
        .filter((r) => r.width > 0 && r.height > 0);
      const ctx = document.querySelector('canvas.ink-layer').getContext('2d');
      const row = ctx.getImageData(0, Math.floor(py), innerWidth, 1).data;
      let inside = 0;
      let outside = 0;
      for (let x = Math.ceil(x0); x < x1; x++) {
        const within = rects.some((r) => x >= r.left && x + 1 <= r.right && py >= r.top && py <= r.bottom);
        if (within && row[x * 4 + 3] > 0) inside++;
        if (!within && row[x * 4 + 3] > 0) outside++;
      }
      return { inside, outside };
    }, [from.x, to.x, y]);
    assert.equal(inside, 0, 'ink inside a control');
    assert.ok(outside > 0, 'ink between the controls');

    await penButton(page, '清空笔迹').click();
    const word = await page.textContent('main h1');
    await page.click('#next');
    assert.notEqual(await page.textContent('main h1'), word, 'the press moved on');
    assert.equal(await layerEmpty(page, HAND), true);
    await page.close();
  });

  test('laser ink fades 3 s after the last laser stroke ends', async () => {
    const page = await openWith(ON(false, true), { time: T0 });
    await penButton(page, '书写工具').click();
    const a = await blankPoint(page, { x: 0.3, y: 0.45 });
    const b = await blankPoint(page, { x: 0.7, y: 0.45 });
    const fading = () => page.evaluate(() => document.querySelectorAll('canvas.ink-layer')[1].getAnimations().length);
    await stroke(page, a);
    await page.clock.runFor(2000);
    await stroke(page, b); // restarts the wait and keeps the first ink
    await page.clock.runFor(2999);
    assert.ok(await inkAt(page, LASER, a.x, a.y) > 0 && await inkAt(page, LASER, b.x, b.y) > 0);
    assert.equal(await fading(), 0);
    await page.clock.runFor(1);
    assert.equal(await fading(), 1);
    await page.waitForFunction(() => {
      const c = document.querySelectorAll('canvas.ink-layer')[1];
      return c.getAnimations().length === 0
        && c.getContext('2d').getImageData(0, 0, c.width, c.height).data.every((v, i) => i % 4 !== 3 || v === 0);
    });
    assert.equal(await page.$eval('canvas.ink-layer:nth-of-type(2)', (c) => getComputedStyle(c).opacity), '1');
    await page.close();
  });
});

test('hand ink stays across words, hides on other tabs and goes with the profile', async () => {
  const page = await openWith(ON(true, false));
  await penButton(page, '书写工具').click();
  const p = await blankPoint(page);
  await stroke(page, p, { x: p.x + 5, y: p.y });
  await page.click('#next');
  assert.ok(await inkAt(page, HAND, p.x, p.y) > 0, 'kept on the next word');
  const layerHidden = () => page.$eval('canvas.ink-layer', (c) => c.hidden);
  assert.equal(await layerHidden(), false);
  await page.click('nav button:nth-child(2)');
  assert.equal(await layerHidden(), true);
  assert.equal(await page.$eval('body', (b) => b.classList.contains('writing')), false);
  await page.click('#study-tab');
  assert.equal(await layerHidden(), false);
  assert.ok(await inkAt(page, HAND, p.x, p.y) > 0, 'shown again');
  await page.evaluate(() => { session = { base: 'https://cloud.test', id: 7 }; render(); session = null; render(); });
  assert.equal(await layerEmpty(page, HAND), true, 'another profile erases the ink');
  await page.close();
});

test('the layers are sized at the capped scale and keep their ink on resize', async () => {
  const page = await openWith(ON(true, false), { viewport: { width: 800, height: 800 }, deviceScaleFactor: 3 });
  await penButton(page, '书写工具').click();
  assert.deepEqual(await page.$eval('canvas.ink-layer', (c) => [c.width, c.height]), [1600, 1600]);
  const p = await blankPoint(page);
  await stroke(page, p);
  await page.resizeScaled({ width: 400, height: 800 });
  await page.waitForFunction(() => document.querySelector('canvas.ink-layer').width === 800);
  assert.ok(await inkAt(page, HAND, p.x / 2, p.y) > 0, 'the ink stretched with the viewport');
  await page.close();
});
