'use strict';
// Helpers of the study-tools tests, on top of the shared harness: a wider default window, a
// device pixel ratio, and scripts installed before the page's own (stubs of outside services).

const { useBrowser, stored } = require('./harness');

// The shared harness for this file. open() takes, besides the harness's options:
//   init: a function run in the page before its scripts, on every load;
//   deviceScaleFactor: the device pixel ratio the page sees.
function suite() {
  const env = useBrowser();
  const open = env.open;
  env.open = async ({ init, deviceScaleFactor, viewport = { width: 900, height: 900 }, ...options } = {}) => {
    const page = await open({ viewport, ...options });
    if (deviceScaleFactor) {
      // Through the browser's protocol, so the ratio can differ from the context's; resize the
      // window with page.resizeScaled, which keeps the ratio.
      const cdp = await page.context().newCDPSession(page);
      page.resizeScaled = ({ width, height }) => cdp.send('Emulation.setDeviceMetricsOverride',
        { width, height, deviceScaleFactor, mobile: false });
      await page.resizeScaled(viewport);
    }
    if (init) {
      await page.addInitScript(init);
      await page.reload();
      await page.waitForSelector('main.study-page');
    }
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

module.exports = { suite, record, stored };
