// How much work a village of villagers costs the renderer per frame.
// Builds N cards (mixed states and looks, a fifth of them trainees) in the
// fixture page and lets them animate for a few seconds with party mode off
// and on, measured two ways:
//
//   idle  The page as the app runs it: no script per frame. "drawn" counts the
//         frames the display compositor drew (viz Display::DrawAndSwap in a
//         trace); the rest is the main thread's share per second - style
//         recalculations and the elements they touched, layouts, paints and
//         all task time - from the trace and Chromium's performance counters.
//         With every animation on transform or opacity the main thread has
//         nothing to do per frame, so these stay near zero.
//   raf   A requestAnimationFrame loop counts frames, as earlier versions of
//         this bench did. The loop forces a main-thread frame every frame, and
//         Blink then updates every running CSS animation's style, composited
//         or not, so "style ms/frame" here grows with the number of running
//         animations even when none of them needs the main thread.
//
// Headless Chromium composites in software here (--disable-gpu), so the drawn
// rate is capped by the software compositor's cost per layer, not by the
// page: every animated element is a layer, and the robots alone are some 400.
// --robots-only stops every animation but the robots' own (no glows, colour
// cycles, sleep marks or sparks), which shows that cap for this machine.
// By default every card is on screen at once (1280x2400); --window uses the
// app's own window size (1120x760), where only the cards in view are drawn.
//   node bench/villager-frames.mjs [--robots-only] [--window] [cards=50] [seconds=4]
import { startServer, launchBrowser } from '../tests/page/support/harness.mjs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
const robotsOnly = args.includes('--robots-only');
const viewport = args.includes('--window') ? { width: 1120, height: 760 } : { width: 1280, height: 2400 };
const [cards = 50, seconds = 4] = args.filter((a) => !a.startsWith('--')).map(Number);
const ROBOTS_ONLY_CSS = '*::before, *::after, .zzz { animation: none !important; }';

const server = await startServer({ root });
const browser = await launchBrowser();
try {
  const page = await browser.newPage({ viewport });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const metrics = async () =>
    Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));

  async function village(party) {
    await page.goto(`${server.url}tests/page/fixtures/villager.html?party=${party}`);
    await page.waitForFunction(() => window.fixtureReady);
    await page.evaluate(([n, css]) => {
      const sheet = document.createElement('style');
      sheet.textContent = css;
      document.head.append(sheet);
      const { addCard, projectStyle } = window.villager;
      const states = ['working', 'thinking', 'waiting', 'idle', 'dormant'];
      for (let i = 0; i < n; i++) {
        addCard(projectStyle(`project-${i}`), states[i % states.length], { sub: i % 5 === 4 });
      }
    }, [cards, robotsOnly ? ROBOTS_ONLY_CSS : '']);
    // Let the first layout, paint and layer set-up settle before counting.
    await page.waitForTimeout(1000);
  }

  async function idle(party) {
    await village(party);
    await browser.startTracing(page, { categories: ['devtools.timeline', 'viz'] });
    const before = await metrics();
    await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
    const after = await metrics();
    const events = JSON.parse(await browser.stopTracing()).traceEvents;
    // Performance counters and trace events share the monotonic clock.
    const from = before.Timestamp * 1e6;
    const to = after.Timestamp * 1e6;
    const within = events.filter((e) => e.ts >= from && e.ts <= to);
    const count = (name) => within.filter((e) => e.name === name).length;
    const restyles = within.filter((e) => e.name === 'UpdateLayoutTree' && e.ph === 'X');
    const restyled = restyles.reduce((sum, e) => sum + (e.args?.elementCount ?? 0), 0);
    const d = (k) => after[k] - before[k];
    const perSecond = (v) => (v / seconds).toFixed(1);
    console.log(
      `party ${party.padEnd(3)} cards ${cards} idle: drawn ${perSecond(count('Display::DrawAndSwap'))} fps; ` +
        `per second: restyles ${perSecond(restyles.length)} (${perSecond(restyled)} elements), ` +
        `layouts ${perSecond(d('LayoutCount'))}, paints ${perSecond(count('Paint'))}, ` +
        `style ${perSecond(d('RecalcStyleDuration') * 1000)} ms, main-thread tasks ${perSecond(d('TaskDuration') * 1000)} ms`,
    );
  }

  async function raf(party) {
    await village(party);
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
      `party ${party.padEnd(3)} cards ${cards} raf:  ${frames} frames in ${seconds}s (${(frames / seconds).toFixed(1)} fps), ` +
        `layouts/frame ${perFrame('LayoutCount')}, style recalcs/frame ${perFrame('RecalcStyleCount')}, ` +
        `layout ms/frame ${((d('LayoutDuration') * 1000) / frames).toFixed(3)}, ` +
        `style ms/frame ${((d('RecalcStyleDuration') * 1000) / frames).toFixed(3)}, ` +
        `script ms/frame ${((d('ScriptDuration') * 1000) / frames).toFixed(3)}`,
    );
  }

  for (const party of ['off', 'on']) await idle(party);
  for (const party of ['off', 'on']) await raf(party);
} finally {
  await browser.close();
  await server.close();
}
