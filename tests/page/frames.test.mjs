// The village looks as it did before its motion was stepped: pictures of a
// village with every state, kind (main, trainee) and decoration, party mode
// off and on, held at chosen moments, against reference pictures of the
// earlier page held at the same moments by the Web Animations API
// (tools/frames.mjs made them). Here motion.js holds the village, as it
// draws each step. Anti-aliasing may differ; nothing else may.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer, launchBrowser } from './support/harness.mjs';
import { MOMENTS, PARTIES, pictureAt, difference } from './support/frames.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const references = path.join(root, 'tests/page/fixtures/frames');

// A channel off by more than TOLERANCE counts as off. Edges of shapes drawn
// at fractional positions, or on a layer of their own, may be off along a
// line (at most MOST_OFF of the pixels); a patch (a pixel off with all four
// neighbours) means a part is drawn differently: a moment one step off
// makes 60 or more.
const TOLERANCE = 32;
const MOST_OFF = 0.003;
const MOST_PATCHES = 16;

let server;
let browser;
before(async () => {
  server = await startServer({ root });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

test('every state, kind and decoration looks as before at the same moments', async () => {
  const page = await browser.newPage({ viewport: { width: 1000, height: 900 } });
  const report = [];
  for (const party of PARTIES) {
    for (const at of MOMENTS) {
      const now = await pictureAt(page, `${server.url}tests/page/fixtures/villager.html?motion=on`, {
        party,
        at,
        hold: (t) => window.motion.holdAt(t),
      });
      const then = await fs.readFile(path.join(references, `party-${party}-${at}.png`));
      const d = await difference(page, now, then, TOLERANCE);
      report.push({ party, at, ...d });
    }
  }
  for (const r of report) {
    const at = `party ${r.party} at ${r.at} ms`;
    assert.equal(r.size, undefined, `${at}: size ${r.size}`);
    assert.ok(r.share <= MOST_OFF && r.patches <= MOST_PATCHES, `${at}: ${(r.share * 100).toFixed(3)} % of pixels off, ${r.patches} in patches (most ${r.most})`);
  }
  await page.close();
});
