'use strict';
// First-word benchmark: opening the page until the study page's heading is in the document,
// against the time the same browser needs to fetch words.js, short-meanings.js and
// human-audio.js and JSON.parse their values, in headless chromium against lanjian-server on
// the real data. Every run has a fresh browser context (nothing cached); the kinds of run are
// interleaved round by round and each is reported as its median with the spread.
//
// Two more kinds show what the data scripts' form costs: the same page and files served by a
// plain mirror in this process, once as built and once with each data script declaring its
// constant as JSON.parse of one string literal holding the same JSON text. The two mirror runs
// compare with each other, not with the runs against lanjian-server.
//
//   LANJIAN_SERVER=build/host/server/lanjian-server node bench/web/first-word.js [--rounds N] [--profile]
//
// --profile adds one traced run and one sampled run of the page as built and prints where the
// main thread spends the time before the first word.

const { spawn, execFileSync } = require('node:child_process');
const http = require('node:http');
const path = require('node:path');
const readline = require('node:readline');
const { chromium } = require('playwright-core');

const DATA_FILES = ['words.js', 'short-meanings.js', 'human-audio.js'];
const DEFAULT_ROUNDS = 15;
const FIRST_WORD = 'main.study-page h1';
const VIEWPORT = { width: 900, height: 900 };

const server = process.env.LANJIAN_SERVER
  || path.join(__dirname, '..', '..', 'build', 'host', 'server', 'lanjian-server');

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at === -1 ? fallback : process.argv[at + 1];
}

// The values of a data script: each "const NAME = VALUE;" statement's VALUE, a JSON text.
function declarations(text) {
  const starts = Array.from(text.matchAll(/^const (\w+) = /gm));
  return starts.map((m, k) => {
    const end = k + 1 < starts.length ? starts[k + 1].index : text.length;
    return { name: m[1], json: text.slice(m.index + m[0].length, end).trim().replace(/;$/, '') };
  });
}

// The same script with every constant declared as JSON.parse of a single-quoted literal.
function jsonParseForm(text) {
  const quote = (json) => "'" + json.replace(/\\/g, '\\\\').replace(/'/g, "\\'").replace(/\n/g, '\\n') + "'";
  return declarations(text).map(({ name, json }) => 'const ' + name + ' = JSON.parse(' + quote(json) + ');\n').join('');
}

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

const TYPES = { html: 'text/html', js: 'text/javascript', css: 'text/css', svg: 'image/svg+xml' };

// Serves the page's files as lanjian-server served them, under /built/, and the same files with
// the data scripts in JSON.parse form under /parsed/. Resolves with the mirror's origin.
async function startMirror(address) {
  const index = await (await fetch(address)).text();
  const names = ['', ...new Set(Array.from(index.matchAll(/(?:src|href)="([^":]+)"/g), (m) => m[1]))];
  const built = new Map();
  for (const name of names) built.set(name, Buffer.from(await (await fetch(address + name)).arrayBuffer()));
  const parsed = new Map(built);
  for (const name of DATA_FILES) parsed.set(name, Buffer.from(jsonParseForm(built.get(name).toString('utf8'))));
  const variants = { built, parsed };
  const mirror = http.createServer((req, res) => {
    const [, variant, name] = req.url.match(/^\/(\w+)\/(.*)$/) || [];
    const body = variants[variant] && variants[variant].get(name);
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    const ext = name ? name.replace(/^.*\./, '') : 'html';
    res.writeHead(200, { 'Content-Type': (TYPES[ext] || 'application/octet-stream') + '; charset=utf-8',
                         'Content-Length': body.length, 'Cache-Control': 'no-store' });
    res.end(body);
  });
  await new Promise((resolve) => mirror.listen(0, '127.0.0.1', resolve));
  return { origin: 'http://127.0.0.1:' + mirror.address().port + '/', close: () => mirror.close() };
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

async function reference(browser, address) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  try {
    const page = await context.newPage();
    await page.goto(address + 'LICENSE.txt'); // a page of the same origin, so fetch may read
    return await page.evaluate(async (names) => {
      const start = performance.now();
      const texts = await Promise.all(names.map((n) => fetch(n).then((r) => r.text())));
      for (const text of texts) {
        const starts = Array.from(text.matchAll(/^const \w+ = /gm));
        starts.forEach((m, k) => {
          const end = k + 1 < starts.length ? starts[k + 1].index : text.length;
          JSON.parse(text.slice(m.index + m[0].length, end).trim().replace(/;$/, ''));
        });
      }
      return performance.now() - start;
    }, DATA_FILES);
  } finally {
    await context.close();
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

async function main() {
  const rounds = Number(option('--rounds', DEFAULT_ROUNDS));
  const child = spawn(server, ['--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const address = (await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error('lanjian-server ended with ' + code)));
    readline.createInterface({ input: child.stdout }).once('line', resolve);
  })).trim();
  const browser = await chromium.launch({
    executablePath: execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim(),
  });
  try {
    const mirror = await startMirror(address);
    const kinds = {
      'first word': () => firstWord(browser, address),
      'fetch + JSON.parse': () => reference(browser, address),
      'first word, mirror, as built': () => firstWord(browser, mirror.origin + 'built/'),
      'first word, mirror, JSON.parse form': () => firstWord(browser, mirror.origin + 'parsed/'),
    };
    for (const run of Object.values(kinds)) await run(); // warm-up, not counted
    const times = Object.fromEntries(Object.keys(kinds).map((k) => [k, []]));
    for (let r = 0; r < rounds; r++) {
      for (const [kind, run] of Object.entries(kinds)) times[kind].push(await run());
    }

    const m = Object.fromEntries(Object.entries(times).map(([k, xs]) => [k, median(xs)]));
    console.log('first word benchmark, ' + rounds + ' interleaved rounds, medians (min-max) in ms');
    for (const [kind, xs] of Object.entries(times)) {
      console.log('  ' + kind.padEnd(42) + m[kind].toFixed(0).padStart(6) +
                  '  (' + Math.min(...xs).toFixed(0) + '-' + Math.max(...xs).toFixed(0) + ')');
    }
    const ratio = m['first word'] / m['fetch + JSON.parse'];
    console.log('first word / reference: ' + ratio.toFixed(2) + ' x (target <= 1.3 x)');
    console.log('JSON.parse form / as built, both from the mirror: ' +
                (m['first word, mirror, JSON.parse form'] / m['first word, mirror, as built']).toFixed(2) + ' x');

    if (process.argv.includes('--profile')) {
      console.log('\n' + summariseTrace(await tracedRun(browser, address)));
      console.log('\n' + summariseProfile(await sampledRun(browser, address)));
      console.log('\nthe mirror, JSON.parse form:\n' + summariseTrace(await tracedRun(browser, mirror.origin + 'parsed/')));
    }
    mirror.close();
  } finally {
    await browser.close();
    child.kill();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
