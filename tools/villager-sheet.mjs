// Renders the villager fixture into screenshots/villagers-<set>[-party].png at
// 2x scale, with every animation frozen at the same moment so the sheets can
// be compared by eye.
//   node tools/villager-sheet.mjs [--at=ms] [--width=px] [--scale=n] [--reduced] [sets...]
// Sets: states, houses, robots (default: all three).
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer, launchBrowser } from '../tests/page/support/harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const a = args.find((x) => x.startsWith(`--${name}=`));
  return a ? Number(a.split('=')[1]) : fallback;
};
const at = opt('at', 0);
const width = opt('width', 1000);
const reduced = args.includes('--reduced');
const sets = args.filter((a) => !a.startsWith('--'));
const outDir = path.join(root, 'screenshots');

const server = await startServer({ root });
const browser = await launchBrowser();
try {
  await fs.mkdir(outDir, { recursive: true });
  const context = await browser.newContext({
    deviceScaleFactor: opt('scale', 2),
    viewport: { width, height: 600 },
    reducedMotion: reduced ? 'reduce' : 'no-preference',
  });
  const page = await context.newPage();
  for (const set of sets.length ? sets : ['states', 'houses', 'robots']) {
    for (const party of ['off', 'on']) {
      await page.goto(`${server.url}tests/page/fixtures/villager.html?set=${set}&party=${party}`);
      await page.waitForFunction(() => window.fixtureReady);
      await page.evaluate((t) => {
        for (const a of document.getAnimations()) {
          a.pause();
          a.currentTime = t;
        }
      }, at);
      const file = path.join(
        outDir,
        `villagers-${set}${party === 'on' ? '-party' : ''}${reduced ? '-reduced' : ''}.png`,
      );
      await page.locator('#office').screenshot({ path: file, animations: 'allow' });
      console.log(file);
    }
  }
} finally {
  await browser.close();
  await server.close();
}
