'use strict';
// The start of every page benchmark: lanjian-server on a free port, serving the real data, and
// headless chromium.

const { spawn, execFileSync } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const { chromium } = require('playwright-core');

const server = process.env.LANJIAN_SERVER
  || path.join(__dirname, '..', '..', 'build', 'host', 'server', 'lanjian-server');

// Runs measure(browser, address) with both started, and stops both after it.
async function withBrowser(measure) {
  const child = spawn(server, ['--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const address = await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error('lanjian-server ended with ' + code)));
    readline.createInterface({ input: child.stdout }).once('line', resolve);
  });
  const browser = await chromium.launch({
    executablePath: execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim(),
  });
  try {
    await measure(browser, address.trim());
  } finally {
    await browser.close();
    child.kill('SIGTERM');
  }
}

// Defines benchTime(rounds, fn) in the page: the median time of `rounds` calls of fn(k), in ms.
// Each benchmark's page.evaluate then times with it.
async function installTimer(page) {
  await page.evaluate(() => {
    globalThis.benchTime = (rounds, fn) => {
      const t = [];
      for (let k = 0; k < rounds; k++) {
        const start = performance.now();
        fn(k);
        t.push(performance.now() - start);
      }
      return t.sort((a, b) => a - b)[Math.floor(t.length / 2)];
    };
  });
}

// A new page on the study page, with the in-page timer defined.
async function openStudyPage(browser, address) {
  const page = await (await browser.newContext()).newPage();
  await page.goto(address);
  await page.waitForSelector('main.study-page');
  await installTimer(page);
  return page;
}

module.exports = { withBrowser, installTimer, openStudyPage };
