'use strict';
// Opens the start address of a running LanJian.exe in chromium, as the page tests do, and prints
// what the page drew: its title and the study page's headword. Exit status 1 when it drew none.
// Usage: node zip_page.js ADDRESS
const { execFileSync } = require('node:child_process');
const { chromium } = require('playwright-core');

(async () => {
  const browser = await chromium.launch({
    executablePath: execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim(),
    args: ['--no-first-run', '--disable-background-networking', '--disable-component-update'],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1064, height: 721 } });
    await page.goto(process.argv[2]);
    await page.waitForFunction(() => document.querySelector('main.study-page h1')?.textContent.trim(),
      null, { timeout: 60000 });
    const drawn = await page.evaluate(() => ({
      title: document.title,
      headword: document.querySelector('main.study-page h1').textContent.trim(),
    }));
    console.log(JSON.stringify(drawn));
  } finally {
    await browser.close();
  }
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
