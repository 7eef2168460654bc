'use strict';
// axe-core over every view the page shows, in both themes: no violation of its rules (WCAG 2 A
// and AA, its best practices, and the accessible name that must contain the visible label), and
// each view the content section shows is one `main` landmark holding one `h1`.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { suite } = require('./tools-helpers');
const { VIEWS, openView } = require('./views');

const env = suite();
const AXE_SOURCE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// Each violation as "rule: the first nodes it names".
async function axeViolations(page) {
  // Evaluated, not added as a script element, which the page's content policy would refuse.
  await page.evaluate(AXE_SOURCE);
  return page.evaluate(async () => {
    // axe waits on timers of its own; the view's clock is paused.
    const result = await window.axe.run(document, {
      rules: { 'label-content-name-mismatch': { enabled: true } },
      resultTypes: ['violations'],
    });
    return result.violations.map((v) => v.id + ': ' + v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', '));
  });
}

// What the content section holds besides its dialogs: its elements by name, and its h1 count.
function outline(page) {
  return page.evaluate(() => {
    const shown = Array.from(page.children).filter((el) => el.tagName !== 'DIALOG');
    return { holds: shown.map((el) => el.tagName.toLowerCase()).join(' '),
             h1: shown.reduce((n, el) => n + el.querySelectorAll('h1').length + (el.tagName === 'H1'), 0) };
  });
}

for (const theme of ['light', 'dark']) {
  test('every view in the ' + theme + ' theme passes axe-core and is one main with one h1', async () => {
    const failures = [];
    for (const view of VIEWS) {
      const page = await openView(env, theme, view);
      await page.clock.resume();
      for (const violation of await axeViolations(page)) failures.push(view[0] + ' · ' + violation);
      const shape = await outline(page);
      if (shape.holds !== 'main' || shape.h1 !== 1) failures.push(view[0] + ' · outline ' + JSON.stringify(shape));
      assert.deepEqual(page.errors.map(String), [], view[1]);
      await page.close();
    }
    assert.deepEqual(failures, []);
  });
}
