// Writes PNGs of the page in its main situations to screenshots/, using the
// demo bridge instead of the back end:  node tools/screenshots.mjs
// With --readme, only the README's pictures of the village and the list, to
// docs/ (reduced to 64 colours to keep them small).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer, launchBrowser } from '../tests/page/support/harness.mjs';
import { demoFleet, demoUsage } from './demo-fleet.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const README = process.argv.includes('--readme');
const outDir = path.resolve(here, README ? '../docs' : '../screenshots');
await fs.mkdir(outDir, { recursive: true });

const server = await startServer({
  overrides: {
    '/bridge.js': {
      body: await fs.readFile(path.join(here, 'demo-bridge.js'), 'utf8'),
      type: 'text/javascript; charset=utf-8',
    },
  },
});
const browser = await launchBrowser();

async function shot(name, { lang = 'ja', fleet = demoFleet(10), usage = demoUsage(), update, setup, viewport } = {}) {
  const context = await browser.newContext({
    // The window's initial inner size.
    viewport: viewport ?? { width: 1120, height: 760 },
    deviceScaleFactor: 1,
    locale: lang === 'ja' ? 'ja-JP' : 'en-US',
  });
  const page = await context.newPage();
  page.on('pageerror', (e) => console.error(`${name}: ${e.message}`));
  await page.addInitScript((demo) => {
    window.__demo = demo;
  }, { fleet, usage, update });
  await page.goto(server.url);
  await page.waitForSelector('#updated:not(:empty)');
  if (setup) await setup(page);
  await page.waitForTimeout(300);
  const file = path.join(outDir, `${name}.png`);
  await page.screenshot({ path: file });
  console.log(file);
  await context.close();
}

const update = { has_update: true, current: '0.1.15', latest: '0.2.0', url: 'https://example.invalid/#download' };
const showAll = async (page) => page.check('#show-dormant');

if (README) {
  // Why some of them wait, as the hooks tell it.
  const reasons = ['plan', 'approval', 'question'];
  const fleet = demoFleet(10).map((s) =>
    s.state === 'waiting' ? { ...s, waiting_for: reasons.shift() ?? 'input', tool: 'Bash' } : s,
  );
  const viewport = { width: 1100, height: 560 };
  await shot('village', { lang: 'en', fleet, viewport, setup: showAll });
  await shot('list', { lang: 'en', fleet, viewport, setup: async (page) => { await showAll(page); await page.click('[data-view="list"]'); } });
  for (const name of ['village', 'list']) {
    execFileSync('convert', [path.join(outDir, `${name}.png`), '-colors', '64', `PNG8:${path.join(outDir, `${name}.png`)}`]);
  }
  await browser.close();
  await server.close();
  process.exit(0);
}

await shot('village-ja', { setup: showAll, update });
await shot('village-en', { lang: 'en', setup: showAll });
await shot('party', {
  setup: async (page) => {
    await showAll(page);
    await page.evaluate(() => document.body.setAttribute('data-party', 'on'));
  },
});
await shot('list-ja', { setup: async (page) => { await showAll(page); await page.click('[data-view="list"]'); } });
await shot('list-en', {
  lang: 'en',
  setup: async (page) => { await showAll(page); await page.click('[data-view="list"]'); },
});
// The window's minimum size.
await shot('narrow-ja', { setup: showAll, update, viewport: { width: 720, height: 420 } });
await shot('narrow-en', { lang: 'en', setup: async (page) => { await showAll(page); await page.click('[data-view="list"]'); }, viewport: { width: 720, height: 420 } });
// A phone-sized browser tab.
await shot('phone-ja', { setup: showAll, viewport: { width: 420, height: 760 } });
await shot('phone-en', { lang: 'en', setup: async (page) => { await showAll(page); await page.click('[data-view="list"]'); }, viewport: { width: 420, height: 760 } });
await shot('empty-ja', { fleet: [], usage: null });
await shot('empty-en', { lang: 'en', fleet: [] , usage: { ok: false, error: 'HTTP 401: token expired', five_hour: null, seven_day: null, seven_day_opus: null } });
// No Claude sign-in (an API-key user): a quiet hint for the usage line.
const noSignIn = { ok: false, error: '', error_code: 'no_credentials', error_detail: '~/.claude/.credentials.json', five_hour: null, seven_day: null, seven_day_opus: null };
await shot('nosignin-ja', { usage: noSignIn, setup: showAll });
await shot('toast-focus', {
  lang: 'en',
  setup: async (page) => {
    await page.click('.desk-card >> nth=0');
  },
});

await browser.close();
await server.close();
