'use strict';
// Pronunciation playback through the real clip endpoint: source and rate, replays, and the
// speech fallback for a word without a clip.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { suite, record } = require('./tools-helpers');

const env = suite();

// Observes the page's audio element and records speech requests (the stub only watches: the
// fallback's own logic is the page's).
const init = () => {
  window.spoken = [];
  Object.defineProperty(window, 'speechSynthesis', {
    configurable: true,
    value: {
      cancel() { window.spoken.push('cancel'); },
      speak(u) { window.spoken.push({ text: u.text, lang: u.lang, rate: u.rate }); },
    },
  });
  window.played = { playing: 0, ended: 0 };
  document.addEventListener('DOMContentLoaded', () => {
    voice.addEventListener('playing', () => { window.played.playing++; });
    voice.addEventListener('ended', () => { window.played.ended++; });
  });
};

async function openAt(book, index) {
  return env.open({ storage: { study: record(book, index) }, init });
}

// Entries to play: a headword with a human recording whose other-case twin has none, the twin,
// and a headword with a space, an apostrophe or a non-ASCII letter. When the shipped credits name
// no such pair, the page's credits get one entry for the twin that the books hold.
function pickEntries(page) {
  return page.evaluate(() => {
    const human = (w) => Object.prototype.hasOwnProperty.call(humanAudioCredits, w);
    const all = books.flatMap((entries, b) => entries.map((e, i) => [b, i, e[0]]));
    const byWord = new Map(all.map((x) => [x[2], x]));
    const twins = all.filter(([, , w]) => w !== w.toLowerCase() && byWord.has(w.toLowerCase()));
    let recorded = twins.find(([, , w]) => human(w) && !human(w.toLowerCase()));
    if (!recorded) {
      recorded = twins.find(([, , w]) => !human(w.toLowerCase()));
      humanAudioCredits[recorded[2]] = { artist: 'test speaker', title: recorded[2], source: '', license: '', licenseUrl: '' };
    }
    const synthetic = byWord.get(recorded[2].toLowerCase());
    const odd = all.find(([, , w]) => / /.test(w) && /['’]/.test(w)) || all.find(([, , w]) => /[^\x00-\x7f]/.test(w));
    return { recorded, synthetic, odd };
  });
}

async function show(page, [b, i]) {
  await page.evaluate(([bb, ii]) => { state.book = bb; state.pos[bb] = ii; render(); }, [b, i]);
}

const played = (page) => page.evaluate(() => ({ ...window.played }));

test('the source tag and the rate follow the exact human-recording test', async () => {
  const page = await openAt(0, 0);
  const { recorded, synthetic, odd } = await pickEntries(page);
  const cases = [[recorded, '真人', 1], [synthetic, 'AI', 0.84], [odd, null, null]];
  for (const [entry, source, rate] of cases) {
    await show(page, entry);
    const word = entry[2];
    const tag = await page.textContent('main .sound .voice-source');
    if (source) assert.equal(tag, source, word);
    // The name begins with what the button shows: the phonetic, then the source.
    assert.equal(await page.getAttribute('main .sound', 'aria-label'),
                 (await page.textContent('main .sound')).replace(/\s+$/, '') + '，播放美式发音');
    const drawing = await page.$eval('main .sound svg', (svg) => [...svg.querySelectorAll('path')].map((p) => p.getAttribute('d')));
    assert.deepEqual(drawing, [await page.evaluate(() => ICON_PATHS.sound)], 'the loudspeaker of the shell\'s sound icon');
    const before = (await played(page)).playing;
    await page.click('main .sound');
    await page.waitForFunction((n) => window.played.playing > n, before);
    const got = await page.evaluate(() => ({ src: voice.src, rate: voice.playbackRate, playing }));
    const url = new URL(got.src);
    assert.equal(url.pathname.replace(/^\/[0-9a-f]{40}/, ''), '/voice');
    assert.equal(url.searchParams.get('word'), word, 'the word reaches the endpoint intact');
    assert.equal(got.playing, word);
    assert.equal(got.rate, rate === null ? (tag === '真人' ? 1 : 0.84) : rate, word);
  }
  assert.deepEqual(await page.evaluate(() => window.spoken), []);
  await page.close();
});

test('presses during playback ask for one replay each time it plays', async () => {
  const page = await openAt(0, 93);
  await page.click('main .sound');
  await page.waitForFunction(() => window.played.playing === 1);
  for (let k = 0; k < 3; k++) await page.click('main .sound');
  await page.waitForFunction(() => window.played.ended === 1 && !voice.paused); // the one replay
  await page.click('main .sound'); // during the replay: one more
  await page.waitForFunction(() => window.played.ended === 3 && playing === '', null, { timeout: 15000 });
  await page.waitForTimeout(800);
  assert.deepEqual(await played(page), { playing: 3, ended: 3 });

  // After the end a press starts the clip again from the beginning.
  await page.click('main .sound');
  await page.waitForFunction(() => window.played.playing === 4);
  await page.close();
});

test('another word stops the clip at once and drops its replay', async () => {
  const page = await openAt(0, 93);
  const other = await page.evaluate(() => books[0][94][0]);
  await page.click('main .sound');
  await page.waitForFunction(() => window.played.playing === 1);
  await page.click('main .sound'); // a replay request for "adverb"
  await page.evaluate(() => speak(0, 94));
  assert.equal(await page.evaluate(() => playing), other);
  await page.waitForFunction(() => window.played.ended === 1 && playing === '', null, { timeout: 15000 });
  await page.waitForTimeout(800);
  assert.deepEqual(await played(page), { playing: 2, ended: 1 });
  await page.close();
});

test('a word without a clip is spoken once in American English at rate 0.8', async () => {
  const page = await openAt(0, 0);
  await page.evaluate(() => Reader.speak('zz no such word’s clip'));
  await page.waitForFunction(() => window.spoken.length === 2);
  assert.deepEqual(await page.evaluate(() => window.spoken),
    ['cancel', { text: 'zz no such word’s clip', lang: 'en-US', rate: Math.fround(0.8) }]);
  assert.equal(await page.evaluate(() => playing), '');
  await page.evaluate(() => voice.dispatchEvent(new Event('error'))); // no word is current
  assert.equal(await page.evaluate(() => window.spoken.length), 2);
  await page.close();
});

test('Space on a focused sense marks it and plays the headword', async () => {
  const page = await openAt(0, 93);
  await page.focus('.study-meaning .gloss');
  await page.keyboard.press(' ');
  await page.waitForFunction(() => window.played.playing === 1);
  assert.equal(await page.evaluate(() => playing), 'adverb');
  assert.equal(await page.getAttribute('.study-meaning .gloss', 'aria-pressed'), 'true');
  await page.close();
});
