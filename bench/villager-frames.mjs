// How much work a village of villagers costs the renderer per frame.
// Builds N cards (mixed states and looks, a fifth of them trainees) in the
// fixture page, lets them animate for a few seconds with party mode off and
// on, and prints frames drawn, layouts and style recalculations per frame
// from Chromium's performance counters. The scene is built to need no layout
// while it animates, so layouts per frame should stay at zero.
//   node bench/villager-frames.mjs [cards=50] [seconds=4]
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer, launchBrowser } from '../tests/page/support/harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const cards = Number(process.argv[2] ?? 50);
const seconds = Number(process.argv[3] ?? 4);

const server = await startServer({ root });
const browser = await launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 2400 } });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const metrics = async () =>
    Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));

  for (const party of ['off', 'on']) {
    await page.goto(`${server.url}tests/page/fixtures/villager.html?party=${party}`);
    await page.waitForFunction(() => window.fixtureReady);
    await page.evaluate((n) => {
      const { addCard, projectStyle } = window.villager;
      const states = ['working', 'thinking', 'waiting', 'idle', 'dormant'];
      for (let i = 0; i < n; i++) {
        addCard(projectStyle(`project-${i}`), states[i % states.length], { sub: i % 5 === 4 });
      }
    }, cards);
    // Let the first layout and any start-up work settle before counting.
    await page.waitForTimeout(500);
    const before = await metrics();
    const frames = await page.evaluate(
      (ms) =>
        new Promise((resolve) => {
          let count = 0;
          const end = performance.now() + ms;
          const tick = (t) => {
            count++;
            if (t < end) requestAnimationFrame(tick);
            else resolve(count);
          };
          requestAnimationFrame(tick);
        }),
      seconds * 1000,
    );
    const after = await metrics();
    const d = (k) => after[k] - before[k];
    const perFrame = (k) => (d(k) / frames).toFixed(3);
    console.log(
      `party ${party.padEnd(3)} cards ${cards}: ${frames} frames in ${seconds}s (${(frames / seconds).toFixed(1)} fps), ` +
        `layouts/frame ${perFrame('LayoutCount')}, style recalcs/frame ${perFrame('RecalcStyleCount')}, ` +
        `layout ms/frame ${((d('LayoutDuration') * 1000) / frames).toFixed(3)}, ` +
        `style ms/frame ${((d('RecalcStyleDuration') * 1000) / frames).toFixed(3)}, ` +
        `script ms/frame ${((d('ScriptDuration') * 1000) / frames).toFixed(3)}`,
    );
  }
} finally {
  await browser.close();
  await server.close();
}
