'use strict';
// Helpers of the study-tools tests: one lanjian-server and one chromium per test file, a fresh
// page per test with local storage seeded before the page's scripts run.

const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const { chromium } = require('playwright-core');

const ROOT = path.join(__dirname, '..', '..');
const fs = require('node:fs');

// Debian's chromium, found on PATH (no browser is ever downloaded).
function chromiumPath() {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir, 'chromium');
    if (dir && fs.existsSync(candidate)) return candidate;
  }
  throw new Error('chromium is not on PATH');
}

const SERVER = process.env.LANJIAN_SERVER || path.join(ROOT, 'build', 'host', 'server', 'lanjian-server');

async function startServer() {
  const child = spawn(SERVER, ['--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const address = await new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error('lanjian-server exited with ' + code)));
    lines.once('line', resolve);
  });
  return { address: address.trim(), stop: () => child.kill('SIGTERM') };
}

// Starts the server and the browser once for a test file; returns an object whose open() gives
// a fresh page of the app.
function suite(t) {
  const env = {};
  t.before(async () => {
    env.server = await startServer();
    env.browser = await chromium.launch({
      executablePath: chromiumPath(),
      args: ['--autoplay-policy=no-user-gesture-required', '--mute-audio'],
    });
  });
  t.after(async () => {
    if (env.browser) await env.browser.close();
    if (env.server) env.server.stop();
  });

  // storage: local-storage items set before the page loads (objects are stored as JSON);
  // time: when given, the page's clock is installed at that time and runs only when told.
  env.open = async ({ storage = {}, viewport = { width: 900, height: 900 }, time, init } = {}) => {
    const context = await env.browser.newContext({ viewport });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e));
    if (time !== undefined) {
      // Installed a little earlier, then paused at the time: it moves only by runFor.
      const at = new Date(time).getTime();
      await page.clock.install({ time: at - 1000 });
      await page.clock.pauseAt(at);
    }
    const items = Object.entries(storage).map(([k, v]) => [k, typeof v === 'string' ? v : JSON.stringify(v)]);
    await page.addInitScript((pairs) => {
      if (sessionStorage.getItem('seeded')) return;
      sessionStorage.setItem('seeded', '1');
      for (const [k, v] of pairs) localStorage.setItem(k, v);
    }, items);
    if (init) await page.addInitScript(init);
    await page.goto(env.server.address);
    await page.waitForSelector('main.study-page');
    page.errors = errors;
    page.close = () => context.close();
    return page;
  };
  return env;
}

// A guest study record with the given book and position (other fields are normalised on load).
function record(book, index, extra = {}) {
  const pos = new Array(23).fill(0);
  pos[book] = index;
  return { book, pos, ...extra };
}

// The guest record as stored now.
function stored(page) {
  return page.evaluate(() => JSON.parse(localStorage.getItem('study')));
}

module.exports = { suite, record, stored };
