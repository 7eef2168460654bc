'use strict';
// Examples under the meanings: loaded for the shown word from the host, the headword's forms in
// bold, nothing at all for a word without examples, every text escaped, folded in the smallest
// windows; the picker's preview shows the first sentence.

const test = require('node:test');
const assert = require('node:assert/strict');
const { useBrowser } = require('./harness.js');

const env = useBrowser();

// Shows the headword of book `book` on the study page (by jumping to it) and waits until its
// examples have been asked for and drawn, or found missing.
async function showWord(page, book, word) {
  await page.evaluate(([b, w]) => {
    state.book = b;
    jump(books[b].findIndex(([h]) => h === w));
  }, [book, word]);
  await page.waitForFunction((w) => document.querySelector('main.study-page h1').textContent.replace(/\//g, '') === w &&
    examples.records.has(w), word);
}

const block = (page) => page.evaluate(() => {
  const el = document.querySelector('.study-examples');
  return {
    hidden: el.hidden,
    headings: Array.from(el.querySelectorAll('h3'), (h) => h.textContent),
    english: Array.from(el.querySelectorAll('[lang="en"]'), (p) => p.innerHTML),
    chinese: Array.from(el.querySelectorAll('.example-zh'), (p) => p.textContent),
    phrases: Array.from(el.querySelectorAll('.example-phrases li'), (li) => li.textContent),
  };
});

test('a known word shows its sentences with the headword and its forms in bold, then its phrases', async (t) => {
  const page = await env.open();
  t.after(() => page.close());
  await showWord(page, 0, 'abandon');
  const got = await block(page);
  assert.equal(got.hidden, false);
  assert.deepEqual(got.headings, ['例句', '短语']);
  assert.equal(got.chinese.length, got.english.length - (await page.$$('.example-phrases [lang="en"]')).length);
  assert.ok(got.chinese.every((zh) => /[\u4e00-\u9fff]/.test(zh)), 'a Chinese line under each sentence');
  const bold = await page.$$eval('.example-sentences b', (bs) => bs.map((b) => b.textContent.toLowerCase()));
  assert.ok(bold.includes('abandon') && bold.includes('abandoned'), 'inflected forms are emphasised: ' + bold);
  assert.ok(got.phrases.some((p) => p.startsWith('with abandon — ')), got.phrases.join(' | '));
  assert.deepEqual(page.errors.map(String), []);
});

test('forms found in text: inflections of a word, a phrase as a whole, no part of a longer word', async (t) => {
  const page = await env.open();
  t.after(() => page.close());
  const rows = [
    ['abandon', 'They abandoned it, abandoning hope; Abandon ship!', ['abandoned', 'abandoning', 'Abandon']],
    ['make', 'making and made and makes', ['making', 'makes']],
    ['stop', 'He stopped, then stops.', ['stopped', 'stops']],
    ['study', 'She studies; he studied.', ['studies', 'studied']],
    ['April', 'In april and APRIL’s showers', ['april', 'APRIL’s']],
    ['give up', 'Never give up; she gives up often; give it up.', ['give up', 'gives up']],
    ['cat', 'A category of cats, concatenate.', ['cats']],
    ['a', 'A cat as a pet, an ant.', ['A', 'a']],
    ['cheap', 'Cheaper, cheapest, cheaply.', ['Cheaper', 'cheapest', 'cheaply']],
  ];
  for (const [word, text, want] of rows) {
    const bold = await page.evaluate(([w, s]) => {
      const div = document.createElement('div');
      div.innerHTML = emphasise(s, exampleForms(w));
      return Array.from(div.querySelectorAll('b'), (b) => b.textContent);
    }, [word, text]);
    assert.deepEqual(bold, want, word);
  }
});

test('a word without examples shows no block and no empty heading, also after one with examples', async (t) => {
  const page = await env.open();
  t.after(() => page.close());
  // "April" has examples and "april" (the same book) has none: the lookup is exact.
  await showWord(page, 2, 'April');
  assert.equal((await block(page)).hidden, false);
  await showWord(page, 2, 'april');
  const got = await block(page);
  assert.equal(got.hidden, true);
  assert.deepEqual(got.headings, []);
  assert.equal(await page.$eval('.study-examples', (el) => el.innerHTML), '');
});

test('markup-like text from the data is shown as text, never as markup', async (t) => {
  const page = await env.open();
  t.after(() => page.close());
  const record = {
    sentences: [['<img src=x onerror="window.hit=1">a <b>bold</b> abandon & more', '<script>window.hit=2</script>中文']],
    phrases: [['evening <i>primrose</i>', '月见草；<美>夜来香']],
  };
  await page.route('**/examples?word=abandon', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(record) }));
  await showWord(page, 0, 'abandon');
  const got = await page.evaluate(() => ({
    hit: window.hit,
    elements: Array.from(document.querySelectorAll('.study-examples *'), (el) => el.tagName.toLowerCase()),
    text: document.querySelector('.study-examples').textContent,
  }));
  assert.equal(got.hit, undefined);
  assert.ok(!got.elements.some((tag) => ['img', 'script', 'i'].includes(tag)), got.elements.join(','));
  assert.deepEqual(got.elements.filter((tag) => tag === 'b').length, 1, 'only the headword is bold');
  assert.ok(got.text.includes('<img src=x onerror="window.hit=1">a <b>bold</b> abandon & more'));
  assert.ok(got.text.includes('<script>window.hit=2</script>中文'));
  assert.ok(got.text.includes('evening <i>primrose</i> — 月见草；<美>夜来香'));
});

test('the picker\'s preview shows the first sentence of a found word', async (t) => {
  const page = await env.open();
  t.after(() => page.close());
  await page.click('.pick');
  await page.fill('.picker-dialog input[type="search"]', 'abandon');
  await page.click('.nums .strip button:first-child');
  await page.waitForSelector('.picker-dialog .preview-example:not([hidden])');
  const first = await page.evaluate(async () => (await loadExamples('abandon')).sentences[0]);
  const shown = await page.$eval('.preview-example', (el) => ({
    en: el.querySelector('[lang="en"]').textContent, zh: el.querySelector('.example-zh').textContent,
    bold: Array.from(el.querySelectorAll('b'), (b) => b.textContent),
  }));
  assert.deepEqual([shown.en, shown.zh], first);
  assert.ok(shown.bold.length > 0);
});

// The style tests' minimum windows (the host's minimum at 100, 125 and 150 % display scaling).
for (const size of ['440x560', '352x448', '293x373']) {
  test(`${size}: the block is folded behind its toggle and the action row stays in the window`, async (t) => {
    const page = await env.open({ viewport: size });
    t.after(() => page.close());
    await showWord(page, 0, 'abandon');
    const state = () => page.evaluate(() => {
      const body = document.querySelector('.examples-body');
      const toggle = document.querySelector('.examples-toggle');
      const r = document.querySelector('#remember').getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return {
        clipped: body.scrollHeight > body.clientHeight + 1,
        lines: body.clientHeight / parseFloat(getComputedStyle(body).lineHeight),
        toggle: toggle.getClientRects().length > 0, expanded: toggle.getAttribute('aria-expanded'),
        actionsInWindow: r.bottom <= window.innerHeight && r.top >= 0,
        actionsFree: !!hit && document.querySelector('#remember').contains(hit),
        windowScrolls: document.documentElement.scrollHeight > window.innerHeight,
      };
    });
    const folded = await state();
    assert.equal(folded.clipped, true, 'the folded block hides the rest');
    assert.ok(folded.lines <= 4, 'a few lines: ' + folded.lines);
    assert.equal(folded.toggle, true);
    assert.equal(folded.expanded, 'false');
    assert.equal(folded.actionsInWindow, true);
    assert.equal(folded.actionsFree, true, 'nothing covers the action row');
    assert.equal(folded.windowScrolls, false);

    await page.click('.examples-toggle');
    const open = await state();
    assert.equal(open.expanded, 'true');
    assert.equal(open.clipped, false);
    assert.equal(open.actionsInWindow, true, 'the word area scrolls, the action row stays');
    assert.equal(open.actionsFree, true);
    assert.equal(open.windowScrolls, false);
  });
}

test('a large window shows the whole block without a toggle', async (t) => {
  const page = await env.open({ viewport: '1080x760' });
  t.after(() => page.close());
  await showWord(page, 0, 'abandon');
  const got = await page.evaluate(() => ({
    toggle: document.querySelector('.examples-toggle').getClientRects().length,
    clipped: (() => { const b = document.querySelector('.examples-body'); return b.scrollHeight > b.clientHeight + 1; })(),
  }));
  assert.deepEqual(got, { toggle: 0, clipped: false });
});
