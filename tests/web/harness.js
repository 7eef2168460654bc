'use strict';
// Shared helpers of the page tests: one lanjian-server and one chromium per test
// file, pages with seeded local storage, a fixed time zone and a controllable clock.
// env.open is the one way to open the page: the window size is one of its options, and a
// page opened inside a test is closed by the helper when that test ends.

const { spawn, execFileSync } = require('node:child_process');
const path = require('node:path');
const { before, after, beforeEach, afterEach } = require('node:test');
const { chromium } = require('playwright-core');

const TIME_ZONE = 'Asia/Shanghai';
const SERVER_START_TIMEOUT_MS = 20000;
const CLOCK_LEAD_MS = 1000;
const DEFAULT_VIEWPORT = { width: 480, height: 860 };
const BROWSER_ARGS = [
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

function serverPath() {
  const path = process.env.LANJIAN_SERVER;
  if (!path) throw new Error('LANJIAN_SERVER must name the lanjian-server executable');
  return path;
}

function chromiumPath() {
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

// A self-signed certificate for the address 127.0.0.1, made at run time in `dir` (cert.pem and
// key.pem), for the test services the server's relay is told to trust through SSL_CERT_FILE.
function makeCertificate(dir) {
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-days', '2', '-keyout', key, '-out', cert, '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
  return { cert, key };
}

// Starts lanjian-server on a free port with extra arguments and environment; resolves with
// the start address it prints first.
function startServer({ args = [], env = {} } = {}) {
  const child = spawn(serverPath(), ['--port', '0', ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, ...env },
  });
  // Everything the server writes after its start address is kept in `output`, so that tests
  // can check what it gives away; its error stream is shown as well.
  child.output = '';
  child.stderr.on('data', (chunk) => {
    child.output += chunk;
    process.stderr.write(chunk);
  });
  // The server must not outlive a test run that is interrupted before its `after` hook.
  process.once('exit', () => child.kill());
  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.once(signal, () => {
      child.kill();
      process.exit(1);
    });
  }
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => fail(new Error('lanjian-server printed no start address')), SERVER_START_TIMEOUT_MS);
    function fail(err) {
      clearTimeout(timer);
      child.kill();
      reject(err);
    }
    child.on('error', fail);
    child.on('exit', (code) => fail(new Error('lanjian-server ended early with ' + code)));
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const newline = out.indexOf('\n');
      if (newline === -1) return;
      clearTimeout(timer);
      child.removeAllListeners('exit');
      child.stdout.removeAllListeners('data');
      child.output += out.slice(newline + 1);
      child.stdout.on('data', (more) => { child.output += more; });
      resolve({ address: out.slice(0, newline).trim(), process: child });
    });
  });
}

// Installs the server and the browser for the calling test file; returns an object
// whose fields are filled once the file's `before` hook has run.
//   server:   an async function run first in that hook, resolving with { args, env } for
//             lanjian-server (for example --cloud-origin and SSL_CERT_FILE of a test service);
//   viewport: the file's default window size for env.open.
function useBrowser({ server = async () => ({}), viewport = DEFAULT_VIEWPORT } = {}) {
  const env = { address: null, browser: null, server: null };
  // Pages opened while a test runs (from `fromTest` on) close when it ends; pages that a
  // `before` hook opens for several tests are left to their own `after`.
  const opened = [];
  let fromTest = Infinity;
  beforeEach(() => { fromTest = opened.length; });
  afterEach(async () => {
    const mine = opened.splice(fromTest);
    fromTest = Infinity;
    for (const page of mine) await page.close();
  });
  before(async () => {
    const started = await startServer(await server());
    env.server = started.process;
    env.address = started.address;
    env.browser = await chromium.launch({ executablePath: chromiumPath(), args: BROWSER_ARGS });
  });
  after(async () => {
    if (env.browser) await env.browser.close();
    if (env.server) env.server.kill();
  });
  env.open = async (options = {}) => {
    const page = await openPage(env, { viewport, ...options });
    opened.push(page);
    return page;
  };
  return env;
}

// A window size given as { width, height } or as text "WIDTHxHEIGHT".
function windowSize(size) {
  if (typeof size !== 'string') return size;
  const [width, height] = size.split('x').map(Number);
  return { width, height };
}

// Opens the page in a fresh context.
//   storage:  local-storage items (values that are not text are stored as JSON),
//             written once before the page's first load, not again on reloads;
//   time:     the wall-clock start (Date, text or ms); the clock is then paused there
//             and moves only through the returned page's clock (runFor, fastForward);
//   viewport: the window size, { width, height } or "WIDTHxHEIGHT";
//   deviceScaleFactor: the device pixel ratio the page sees, set through the browser's
//             protocol so that it can differ from the context's; page.resizeScaled resizes the
//             window and keeps the ratio;
//   init:     a function run in the page before its scripts, on every load after the first;
//   prepare:  a function run once in the loaded page (say, against its stored record).
// With init or prepare the page is loaded once more before it is handed back.
async function openPage(env, { storage = {}, time, viewport, deviceScaleFactor, init, prepare } = {}) {
  viewport = windowSize(viewport);
  const context = await env.browser.newContext({ timezoneId: TIME_ZONE, viewport });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err));
  page.errors = errors;
  const items = Object.fromEntries(Object.entries(storage).map(
    ([k, v]) => [k, typeof v === 'string' ? v : JSON.stringify(v)]));
  await page.addInitScript((seed) => {
    if (sessionStorage.getItem('test:seeded')) return;
    sessionStorage.setItem('test:seeded', '1');
    for (const [k, v] of Object.entries(seed)) localStorage.setItem(k, v);
  }, items);
  if (time !== undefined) {
    // Installed a moment early so that pausing at the start time never lies in the past.
    const start = new Date(time).getTime();
    await page.clock.install({ time: start - CLOCK_LEAD_MS });
    await page.clock.pauseAt(start);
  }
  // A script error while the page loads ends the wait at once, naming the error.
  let onError;
  const failed = new Promise((_, reject) => {
    onError = (err) => reject(new Error('the page failed while loading: ' + err.message));
    page.on('pageerror', onError);
  });
  try {
    await Promise.race([
      (async () => {
        await page.goto(env.address);
        await page.waitForSelector('main.study-page');
      })(),
      failed,
    ]);
  } catch (err) {
    await context.close();
    throw err;
  } finally {
    page.off('pageerror', onError);
  }
  let closed = null;
  page.close = () => closed || (closed = context.close());
  try {
    await settle(page, { viewport, deviceScaleFactor, init, prepare });
  } catch (err) {
    await page.close();
    throw err;
  }
  return page;
}

async function settle(page, { viewport, deviceScaleFactor, init, prepare }) {
  if (deviceScaleFactor) {
    const cdp = await page.context().newCDPSession(page);
    page.resizeScaled = ({ width, height }) => cdp.send('Emulation.setDeviceMetricsOverride',
      { width, height, deviceScaleFactor, mobile: false });
    await page.resizeScaled(viewport);
  }
  if (init) await page.addInitScript(init);
  if (prepare) await page.evaluate(prepare);
  if (init || prepare) {
    await page.reload();
    await page.waitForSelector('main.study-page');
  }
}

// Reads a stored record back (parsed), or null.
async function stored(page, key = 'study') {
  const text = await page.evaluate((k) => localStorage.getItem(k), key);
  return text === null ? null : JSON.parse(text);
}

// The page's study record as held in memory.
function liveState(page) {
  return page.evaluate(() => JSON.parse(JSON.stringify(state)));
}

// The texts and flags of the study page that most tests look at.
function studyView(page) {
  return page.evaluate(() => {
    const text = (sel) => document.querySelector(sel)?.textContent ?? null;
    const disabled = (sel) => document.querySelector(sel)?.disabled ?? null;
    return {
      word: text('main.study-page h1'),
      pick: text('.pick'),
      order: text('.order-toggle'),
      book: text('.book-trigger span'),
      summary: text('.summary b'),
      today: text('#today-count'),
      next: text('#next'),
      prevDisabled: disabled('#prev'),
      rememberDisabled: disabled('#remember'),
      nextDisabled: disabled('#next'),
      studyTab: text('#study-tab'),
      studyTabDisabled: disabled('#study-tab'),
    };
  });
}

module.exports = { useBrowser, stored, liveState, studyView, makeCertificate, TIME_ZONE };
