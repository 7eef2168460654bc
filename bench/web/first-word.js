'use strict';
// First-word benchmark: opening the page until the study page's heading is in the document,
// against the time the same engine needs to fetch the JSON of words.js, short-meanings.js and
// human-audio.js and JSON.parse it, in headless chromium and in the desktop program's own window
// (WebKitGTK, through lanjian-first-word-probe). Every run has a fresh browser context or a fresh
// profile folder (nothing cached); the kinds of run are interleaved round by round and each is
// reported as its median with the spread.
//
// Chromium opens the page from lanjian-server. Beside it, and in the window, a mirror in this
// process serves the same files three ways: as built, with every data script's constant written
// as a JSON literal, and as JSON.parse of one string literal (the writer of the data build), so
// the two forms compare in both engines. The reference fetches the constants' JSON texts from the
// mirror. In the window each time is taken twice: in the page from its time origin, and from the
// probe's navigate call to the moment the page saw it (wall clock, the same machine).
//
//   LANJIAN_SERVER=build/host/server/lanjian-server \
//   LANJIAN_WINDOW_PROBE=build/tests/window/lanjian-first-word-probe \
//   xvfb-run -a -s '-screen 0 1600x1000x24' node bench/web/first-word.js [--rounds N] [--profile] [--examples]
//
// Without a display the window runs are left out. --profile adds one traced run and one sampled
// run of the page in chromium and prints where the main thread spends the time before the first
// word. --examples compares, in chromium, the page without examples, with examples from the host's
// endpoint (as built) and with all examples in one data script loaded after the first word: the
// first word against the reference, the time from the first word to the examples shown, and the
// page's JavaScript heap once they are shown (after a garbage collection).

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const vm = require('node:vm');
const { chromium } = require('playwright-core');

const DATA_FILES = ['words.js', 'short-meanings.js', 'human-audio.js'];
const DEFAULT_ROUNDS = 15;
const FIRST_WORD = 'main.study-page h1';
const VIEWPORT = { width: 900, height: 900 };
const WINDOW_LIMIT_MS = 60000;
const ROOT = path.join(__dirname, '..', '..');

const server = process.env.LANJIAN_SERVER || path.join(ROOT, 'build', 'host', 'server', 'lanjian-server');
const probe = process.env.LANJIAN_WINDOW_PROBE
  || path.join(ROOT, 'build', 'tests', 'window', 'lanjian-first-word-probe');

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at === -1 ? fallback : process.argv[at + 1];
}

// The constants a data script declares, in order, as [name, value]: the script is run on its own.
function constants(text) {
  const names = Array.from(text.matchAll(/^const (\w+) = /gm), (m) => m[1]);
  const values = vm.runInNewContext(text + '\n[' + names.join(', ') + '];');
  return names.map((name, k) => [name, values[k]]);
}

const literalForm = (declared) => declared.map(([name, value]) => 'const ' + name + ' = ' + JSON.stringify(value) + ';\n').join('');
const jsonTexts = (declared) => declared.map(([, value]) => JSON.stringify(value) + '\n').join('');

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Records the moment the study page's heading enters the document, in ms since navigation.
function watchFirstWord(selector) {
  window.firstWordAt = null;
  new MutationObserver((_, observer) => {
    if (!document.querySelector(selector)) return;
    window.firstWordAt = performance.now();
    performance.mark('first-word');
    observer.disconnect();
  }).observe(document, { childList: true, subtree: true });
}

// The reference: the constants' JSON texts fetched and parsed; resolves with the ms it took.
async function fetchAndParse(names) {
  const start = performance.now();
  const texts = await Promise.all(names.map((n) => fetch(n).then((r) => r.text())));
  for (const text of texts) for (const line of text.split('\n')) if (line) JSON.parse(line);
  return performance.now() - start;
}

// In the window the page tells the mirror itself: its time since its time origin, and the wall clock.
const REPORT = "(at) => fetch('/report?at=' + at + '&wall=' + Date.now())";
const WINDOW_WATCH = '<script>(' + watchFirstWord + ')(' + JSON.stringify(FIRST_WORD) + ');' +
  'new MutationObserver((_, o) => { if (window.firstWordAt === null) return; o.disconnect(); (' + REPORT +
  ')(window.firstWordAt); }).observe(document, { childList: true, subtree: true });</script>';
const WINDOW_REFERENCE = '<!doctype html><meta charset="utf-8"><title>reference</title><script>(' + fetchAndParse +
  ')(' + JSON.stringify(DATA_FILES) + ').then(' + REPORT + ');</script>';

const TYPES = { html: 'text/html', js: 'text/javascript', css: 'text/css', svg: 'image/svg+xml', txt: 'text/plain' };

// Serves the page's files as lanjian-server served them under /built/, with the data scripts'
// constants as JSON literals under /literal/ and in the data build's JSON.parse form under
// /parsed/, and their JSON texts under /json/. Under /window/ the same, with the page watching
// for its first word and reporting it to /report, which calls onReport with the query.
async function startMirror(address, onReport) {
  const { dataScript } = await import(path.join(ROOT, 'data', 'lib', 'script.mjs'));
  const index = await (await fetch(address)).text();
  const names = ['', 'LICENSE.txt', ...new Set(Array.from(index.matchAll(/(?:src|href)="([^":]+)"/g), (m) => m[1]))];
  const built = new Map();
  for (const name of names) built.set(name, Buffer.from(await (await fetch(address + name)).arrayBuffer()));
  const variants = { built, literal: new Map(built), parsed: new Map(built), json: new Map(built) };
  for (const name of DATA_FILES) {
    const declared = constants(built.get(name).toString('utf8'));
    variants.literal.set(name, Buffer.from(literalForm(declared)));
    variants.parsed.set(name, Buffer.from(dataScript(...declared)));
    variants.json.set(name, Buffer.from(jsonTexts(declared)));
  }
  variants.json.set('reference.html', Buffer.from(WINDOW_REFERENCE));
  if (process.argv.includes('--examples')) await addExampleVariants(address, variants, dataScript);
  const watched = (body) => Buffer.from(body.toString('utf8').replace('<head>', '<head>' + WINDOW_WATCH));

  const mirror = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://mirror');
    if (url.pathname === '/report') {
      res.writeHead(204).end();
      onReport(Object.fromEntries(url.searchParams));
      return;
    }
    const [, inWindow, variant, name] = url.pathname.match(/^\/(window\/)?(\w+)\/(.*)$/) || [];
    if (name === 'examples') {
      // The host's endpoint, relayed, so that the page as built shows its examples here too.
      fetch(address + 'examples' + url.search).then(async (r) => {
        res.writeHead(r.status, { 'Content-Type': r.headers.get('content-type'), 'Cache-Control': 'no-store' });
        res.end(Buffer.from(await r.arrayBuffer()));
      });
      return;
    }
    let body = variants[variant] && variants[variant].get(name);
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    if (inWindow && name === '') body = watched(body);
    const ext = name ? name.replace(/^.*\./, '') : 'html';
    res.writeHead(200, { 'Content-Type': (TYPES[ext] || 'application/octet-stream') + '; charset=utf-8',
                         'Content-Length': body.length, 'Cache-Control': 'no-store' });
    res.end(body);
  });
  await new Promise((resolve) => mirror.listen(0, '127.0.0.1', resolve));
  return { origin: 'http://127.0.0.1:' + mirror.address().port + '/', close: () => mirror.close() };
}

// ---- Examples: the endpoint against no examples and against one data script loaded late ----

const EXAMPLES_SHOWN = '.study-examples:not([hidden])';

// Records the moment the study page's examples are first shown, in ms since navigation.
function watchExamples(selector) {
  window.examplesAt = null;
  new MutationObserver((_, observer) => {
    if (!document.querySelector(selector)) return;
    window.examplesAt = performance.now();
    observer.disconnect();
  }).observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ['hidden'] });
}

// The page's examples.js replaced by stubs (noexamples/), and by a loader that appends one data
// script of every record after the first word is drawn (late/).
async function addExampleVariants(address, variants, dataScript) {
  const pack = Buffer.from(await (await fetch(address + 'examples.pack')).arrayBuffer());
  const index = await (await fetch(address + 'examples-index.json')).json();
  const all = {};
  for (const [word, [offset, length]] of Object.entries(index)) all[word] = JSON.parse(pack.subarray(offset, offset + length));
  const own = variants.built.get('examples.js').toString('utf8');
  variants.noexamples = new Map(variants.built);
  variants.noexamples.set('examples.js', Buffer.from('function showExamples() {}\nfunction showPreviewExample() {}\n'));
  variants.late = new Map(variants.built);
  variants.late.set('examples-data.js', Buffer.from(dataScript(['exampleData', all])));
  variants.late.set('examples.js', Buffer.from(own + `
let lateExamples = null;
function loadExamples(word) {
  lateExamples = lateExamples || new Promise((resolve) => setTimeout(() => {
    const script = document.createElement('script');
    script.src = 'examples-data.js';
    script.onload = resolve;
    document.head.append(script);
  }));
  return lateExamples.then(() => (Object.hasOwn(exampleData, word) ? exampleData[word] : null));
}
`));
  console.log('examples: pack ' + pack.length + ' bytes, index ' + JSON.stringify(index).length +
              ' bytes; as one data script ' + variants.late.get('examples-data.js').length + ' bytes');
}

// In a page whose examples have been shown: ms from a jump to another word until its examples show.
function examplesOfAnotherWord(word) {
  return new Promise((resolve) => {
    const start = performance.now();
    new MutationObserver((_, observer) => {
      const h1 = document.querySelector('main.study-page h1');
      if (!h1 || h1.textContent !== word || !document.querySelector('.study-examples:not([hidden])')) return;
      observer.disconnect();
      resolve(performance.now() - start);
    }).observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ['hidden'] });
    jump(books[state.book].findIndex(([w]) => w === word));
  });
}

// One run: the first word, the examples shown (ms since navigation; null without examples) and
// the JavaScript heap in use once they are shown, after a garbage collection.
async function examplesRun(browser, address, withExamples) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  try {
    const page = await context.newPage();
    await page.addInitScript(watchFirstWord, FIRST_WORD);
    await page.addInitScript(watchExamples, EXAMPLES_SHOWN);
    await page.goto(address);
    await page.waitForFunction(() => window.firstWordAt !== null);
    let shownAt = null;
    let nextWord = null;
    if (withExamples) {
      await page.waitForFunction(() => window.examplesAt !== null);
      shownAt = await page.evaluate(() => window.examplesAt);
      nextWord = await page.evaluate(examplesOfAnotherWord, 'abandon');
    } else {
      await page.waitForTimeout(300);
    }
    const cdp = await context.newCDPSession(page);
    await cdp.send('HeapProfiler.collectGarbage');
    const { usedSize } = await cdp.send('Runtime.getHeapUsage');
    return { firstWord: await page.evaluate(() => window.firstWordAt), shownAt, nextWord, heap: usedSize };
  } finally {
    await context.close();
  }
}

async function compareExamples(browser, address, mirror, rounds) {
  const m = mirror.origin;
  const kinds = { 'without examples': [m + 'noexamples/', false], 'examples by endpoint': [m + 'built/', true],
                  'examples by endpoint, lanjian-server': [address, true],
                  'examples as a late data script': [m + 'late/', true] };
  const got = {};
  const refs = [];
  for (const [where, shows] of Object.values(kinds)) await examplesRun(browser, where, shows); // warm-up
  for (let r = 0; r < rounds; r++) {
    refs.push(await reference(browser, m));
    for (const [kind, [where, shows]] of Object.entries(kinds)) (got[kind] = got[kind] || []).push(await examplesRun(browser, where, shows));
  }
  const ref = median(refs);
  console.log('\nexamples, chromium, ' + rounds + ' interleaved rounds (medians; reference fetch + JSON.parse ' + ref.toFixed(0) + ' ms)');
  for (const [kind, runs] of Object.entries(got)) {
    const first = median(runs.map((x) => x.firstWord));
    const shown = runs[0].shownAt === null ? null : median(runs.map((x) => x.shownAt - x.firstWord));
    const next = runs[0].nextWord === null ? null : median(runs.map((x) => x.nextWord));
    const heap = median(runs.map((x) => x.heap)) / 1e6;
    console.log('  ' + kind.padEnd(37) + ' first word ' + first.toFixed(0).padStart(5) + ' ms = ' +
                (first / ref).toFixed(2) + ' x reference; examples ' +
                (shown === null ? '    -' : '+' + shown.toFixed(0).padStart(4) + ' ms') + ' after it, ' +
                (next === null ? '   -' : next.toFixed(1).padStart(5) + ' ms') + ' after a jump; JS heap ' + heap.toFixed(1) + ' MB');
  }
}

async function firstWord(browser, address) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  try {
    const page = await context.newPage();
    await page.addInitScript(watchFirstWord, FIRST_WORD);
    await page.goto(address);
    await page.waitForFunction(() => window.firstWordAt !== null);
    return await page.evaluate(() => window.firstWordAt);
  } finally {
    await context.close();
  }
}

async function reference(browser, origin) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  try {
    const page = await context.newPage();
    await page.goto(origin + 'json/LICENSE.txt'); // a page of the same origin, so fetch may read
    return await page.evaluate(fetchAndParse, DATA_FILES);
  } finally {
    await context.close();
  }
}

// One run in the desktop program's window, on a fresh profile folder: resolves with the page's
// own time and the time from the navigate call, in ms.
async function windowRun(mirror, address) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'lanjian-first-word-'));
  const child = spawn(probe, [address, profile], { stdio: ['ignore', 'pipe', 'inherit'] });
  const ended = new Promise((resolve) => child.once('exit', resolve));
  let timer = null;
  try {
    const navigated = new Promise((resolve) => readline.createInterface({ input: child.stdout }).once('line', resolve));
    const reported = new Promise((resolve) => { mirror.waiting = resolve; });
    const failed = new Promise((_, reject) => {
      ended.then((code) => reject(new Error('lanjian-first-word-probe ended with ' + code)));
      timer = setTimeout(() => reject(new Error('the page in the window did not report within ' + WINDOW_LIMIT_MS + ' ms')),
                         WINDOW_LIMIT_MS);
    });
    const [start, report] = await Promise.race([Promise.all([navigated, reported]), failed]);
    return { page: Number(report.at), navigate: Number(report.wall) - Number(start) };
  } finally {
    clearTimeout(timer);
    mirror.waiting = null;
    child.kill();
    await ended;
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

// ---- Profile: where the main thread spends the time before the first word ----

const TRACE_CATEGORIES = ['devtools.timeline', 'v8', 'v8.execute', 'blink', 'loading', 'blink.user_timing',
                          'disabled-by-default-devtools.timeline'];

async function tracedRun(browser, address) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  try {
    const page = await context.newPage();
    await page.addInitScript(watchFirstWord, FIRST_WORD);
    await browser.startTracing(page, { categories: TRACE_CATEGORIES });
    await page.goto(address);
    await page.waitForFunction(() => window.firstWordAt !== null);
    const firstWord = await page.evaluate(() => window.firstWordAt);
    const trace = JSON.parse(String(await browser.stopTracing()));
    return { firstWord, events: trace.traceEvents };
  } finally {
    await context.close();
  }
}

const shortUrl = (url) => (url ? url.replace(/^.*\//, '') || 'index.html' : '');
const ms = (us) => (us / 1000).toFixed(1);

// Total length of a set of intervals, overlaps counted once.
function covered(slices) {
  let total = 0;
  let reach = -Infinity;
  for (const e of [...slices].sort((x, y) => x.ts - y.ts)) {
    const from = Math.max(e.ts, reach);
    if (e.ts + e.dur > from) total += e.ts + e.dur - from;
    reach = Math.max(reach, e.ts + e.dur);
  }
  return total;
}

function summariseTrace({ events, firstWord }) {
  const renderer = events.find((e) => e.name === 'ParseHTML' && /^https?:/.test(e.args.beginData?.url || ''));
  const { pid, tid } = renderer;
  const mark = (name) => events.find((e) => e.name === name && e.pid === pid);
  const start = mark('navigationStart').ts;
  const end = mark('first-word')?.ts ?? start + firstWord * 1000;
  const within = events.filter((e) => e.pid === pid && e.ph === 'X' && e.ts >= start && e.ts <= end);
  const onMain = within.filter((e) => e.tid === tid);
  const at = (us) => ms(us - start).padStart(7);
  const out = ['main thread of the page, navigation to first word (' + ms(end - start) + ' ms):'];
  const busy = covered(onMain.filter((e) => e.name === 'RunTask'));
  out.push('  busy ' + ms(busy) + ' ms, waiting ' + ms(end - start - busy) + ' ms');
  const total = (pattern) => covered(onMain.filter((e) => pattern.test(e.name)));
  for (const [label, pattern] of [['HTML parsing', /^ParseHTML$/], ['running scripts', /^v8\.run$/],
                                  ['style', /^(UpdateLayoutTree|Document::updateStyle)$/], ['layout', /^Layout$/],
                                  ['paint', /^(PrePaint|Paint)$/], ['garbage collection', /^(MinorGC|MajorGC)$/]]) {
    out.push('  ' + label.padEnd(20) + ms(total(pattern)).padStart(7) + ' ms');
  }
  out.push('per script (ms since navigation): loaded, parsed off the main thread, run on it');
  const finish = new Map();
  for (const e of events.filter((x) => x.name === 'ResourceFinish' && x.pid === pid)) finish.set(e.args.data.requestId, e.ts);
  for (const run of onMain.filter((e) => e.name === 'v8.run')) {
    const url = run.args.fileName;
    const parse = within.find((e) => e.name === 'v8.parseOnBackground' && e.args.data?.url === url);
    const loaded = parse && finish.get(parse.args.data.requestId);
    out.push('  ' + shortUrl(url).padEnd(18) +
             ' loaded' + (loaded ? at(loaded) : '      -') +
             '  parsed' + (parse ? at(parse.ts) + ' +' + ms(parse.dur).padStart(6) : '        -        ') +
             '  run' + at(run.ts) + ' +' + ms(run.dur).padStart(6));
  }
  return out.join('\n');
}

async function sampledRun(browser, address) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  try {
    const page = await context.newPage();
    await page.goto(address + 'LICENSE.txt'); // same site first, so the profiler stays in one process
    await page.addInitScript(watchFirstWord, FIRST_WORD);
    const cdp = await context.newCDPSession(page);
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
    await cdp.send('Profiler.start');
    await page.goto(address);
    await page.waitForFunction(() => window.firstWordAt !== null);
    const { profile } = await cdp.send('Profiler.stop');
    return profile;
  } finally {
    await context.close();
  }
}

function summariseProfile(profile) {
  const nodes = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  profile.samples.forEach((id, k) => {
    const frame = nodes.get(id).callFrame;
    const key = (frame.functionName || '(top level)') + ' ' + shortUrl(frame.url) +
                (frame.url ? ':' + (frame.lineNumber + 1) : '');
    self.set(key, (self.get(key) || 0) + (profile.timeDeltas[k] || 0));
  });
  const top = [...self].sort((a, b) => b[1] - a[1]).slice(0, 15);
  return 'sampled self time, navigation to first word:\n' +
    top.map(([key, us]) => '  ' + (us / 1000).toFixed(1).padStart(7) + ' ms  ' + key).join('\n');
}

// The kinds of run, each a function resolving with ms; a window run gives two kinds.
function kindsOfRun(browser, address, mirror, withWindow) {
  const m = mirror.origin;
  const kinds = {
    'chromium: first word, lanjian-server': () => firstWord(browser, address),
    'chromium: first word, mirror as built': () => firstWord(browser, m + 'built/'),
    'chromium: first word, JSON literal form': () => firstWord(browser, m + 'literal/'),
    'chromium: first word, JSON.parse form': () => firstWord(browser, m + 'parsed/'),
    'chromium: fetch + JSON.parse': () => reference(browser, m),
  };
  if (withWindow) {
    for (const [label, where] of [['first word, as built', 'built/'], ['first word, JSON literal form', 'literal/'],
                                  ['first word, JSON.parse form', 'parsed/'], ['fetch + JSON.parse', 'json/reference.html']]) {
      kinds['WebKitGTK: ' + label] = () => windowRun(mirror, m + 'window/' + where);
    }
  }
  return kinds;
}

function printRatio(m, label, over, under) {
  console.log('  ' + label.padEnd(64) + (m[over] / m[under]).toFixed(2).padStart(6) + ' x');
}

async function main() {
  const rounds = Number(option('--rounds', DEFAULT_ROUNDS));
  const withWindow = Boolean(process.env.DISPLAY);
  if (withWindow && !fs.existsSync(probe)) throw new Error('no window probe at ' + probe + ' (build lanjian-first-word-probe)');
  const child = spawn(server, ['--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const address = (await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error('lanjian-server ended with ' + code)));
    readline.createInterface({ input: child.stdout }).once('line', resolve);
  })).trim();
  const browser = await chromium.launch({
    executablePath: execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim(),
  });
  let mirror = null;
  try {
    mirror = await startMirror(address, (report) => mirror.waiting && mirror.waiting(report));
    const kinds = kindsOfRun(browser, address, mirror, withWindow);
    for (const run of Object.values(kinds)) await run(); // warm-up, not counted
    const times = {};
    const add = (kind, ms) => (times[kind] = times[kind] || []).push(ms);
    for (let r = 0; r < rounds; r++) {
      for (const [kind, run] of Object.entries(kinds)) {
        const got = await run();
        if (typeof got === 'number') add(kind, got);
        else {
          add(kind + ' (in the page)', got.page);
          add(kind + ' (from navigate)', got.navigate);
        }
      }
    }

    const m = Object.fromEntries(Object.entries(times).map(([k, xs]) => [k, median(xs)]));
    console.log('first word benchmark, ' + rounds + ' interleaved rounds, ' + os.cpus().length +
                ' cores, load average ' + os.loadavg()[0].toFixed(1) + '; medians (min-max) in ms');
    for (const [kind, xs] of Object.entries(times)) {
      console.log('  ' + kind.padEnd(64) + m[kind].toFixed(0).padStart(6) +
                  '  (' + Math.min(...xs).toFixed(0) + '-' + Math.max(...xs).toFixed(0) + ')');
    }
    console.log('ratios (target: first word <= 1.3 x the reference in each engine)');
    const ref = 'chromium: fetch + JSON.parse';
    printRatio(m, 'chromium, lanjian-server, first word / reference', 'chromium: first word, lanjian-server', ref);
    printRatio(m, 'chromium, mirror as built, first word / reference', 'chromium: first word, mirror as built', ref);
    printRatio(m, 'chromium, JSON.parse form / JSON literal form', 'chromium: first word, JSON.parse form',
               'chromium: first word, JSON literal form');
    if (withWindow) {
      for (const from of [' (in the page)', ' (from navigate)']) {
        const w = (label) => 'WebKitGTK: ' + label + from;
        printRatio(m, 'WebKitGTK' + from + ', as built, first word / reference', w('first word, as built'), w('fetch + JSON.parse'));
        printRatio(m, 'WebKitGTK' + from + ', JSON.parse form / JSON literal form', w('first word, JSON.parse form'),
                   w('first word, JSON literal form'));
      }
    } else {
      console.log('no display: the window runs were left out (run under xvfb-run)');
    }

    if (process.argv.includes('--examples')) await compareExamples(browser, address, mirror, rounds);

    if (process.argv.includes('--profile')) {
      console.log('\n' + summariseTrace(await tracedRun(browser, address)));
      console.log('\n' + summariseProfile(await sampledRun(browser, address)));
    }
  } finally {
    if (mirror) mirror.close();
    await browser.close();
    child.kill();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
