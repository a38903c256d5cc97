// Measures the page in headless Chromium (figures are printed, nothing is
// asserted):
//   1. script time of one "fleet-update" with 300 sessions: the first render
//      (every card built) and steady state (same sessions, a few changed);
//   2. layout and style work while a village of 50 villagers animates with no
//      updates, over 2 s, normally and in party mode.
// Run: node bench/page/fleet-update.mjs [sessions=300] [rounds=60]
//
// The second measurement also runs with a stand-in motion sheet (transform, opacity,
// box-shadow and filter animations on every card, the kinds the villager art
// uses), so the check means something even while the villager art is plain.
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer, launchBrowser } from '../../tests/page/support/harness.mjs';
import { demoFleet } from '../../tools/demo-fleet.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const N = Number(process.argv[2] ?? 300);
const ROUNDS = Number(process.argv[3] ?? 60);

const STAND_IN_MOTION = `
@keyframes sb-bob { 50% { transform: translateY(-2.5px) scaleY(1.03); } }
@keyframes sb-glow { 50% { box-shadow: 0 0 0 1px #e8a13b, 0 0 22px rgba(232, 161, 59, .45); } }
@keyframes sb-hue { to { filter: hue-rotate(360deg) brightness(1.5); } }
@keyframes sb-fade { 50% { opacity: .4; } }
.desk-card { animation: sb-glow 1.4s ease-in-out infinite; }
.desk-card .char { animation: sb-bob 2.8s ease-in-out infinite; }
.desk-card .bubble { animation: sb-fade 0.7s ease-in-out infinite; }
.desk-card .state-chip { animation: sb-hue 1s linear infinite; }
`;

const server = await startServer({
  overrides: {
    '/stand-in-motion.css': { body: STAND_IN_MOTION, type: 'text/css' },
    '/bridge.js': {
      body: await fs.readFile(path.join(here, '../../tools/demo-bridge.js'), 'utf8'),
      type: 'text/javascript; charset=utf-8',
    },
  },
});
const browser = await launchBrowser();

async function openPage() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.goto(server.url);
  await page.waitForSelector('#updated:not(:empty)');
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const metrics = async () =>
    Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  return { page, context, metrics };
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return `median ${q(0.5).toFixed(2)} ms, p95 ${q(0.95).toFixed(2)} ms, max ${s[s.length - 1].toFixed(2)} ms`;
};

// ---- 1. fleet-update script time ----
{
  const { page, context, metrics } = await openPage();
  const fleet = demoFleet(N, Date.now());
  await page.check('#show-dormant'); // every session gets an element
  const first = await page.evaluate((list) => {
    const t = performance.now();
    window.__demoEmit('fleet-update', list);
    return performance.now() - t;
  }, fleet);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));

  const before = await metrics();
  const steady = await page.evaluate(
    async ({ list, rounds }) => {
      const times = [];
      for (let r = 0; r < rounds; r++) {
        // What a real tick looks like: ages move on, a few states change,
        // one session comes to the front.
        const next = list.map((s, i) => ({
          ...s,
          state: i % 37 === r % 37 ? 'waiting' : s.state,
          tool: i % 11 === r % 11 ? 'Bash' : s.tool,
        }));
        const moved = next.splice((r * 7) % next.length, 1)[0];
        next.unshift(moved);
        const t = performance.now();
        window.__demoEmit('fleet-update', next);
        times.push(performance.now() - t);
        await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
      }
      return times;
    },
    { list: fleet, rounds: ROUNDS },
  );
  const after = await metrics();
  console.log(`fleet-update, ${N} sessions, village view`);
  console.log(`  first render (build all cards): ${first.toFixed(2)} ms script`);
  console.log(`  steady state over ${ROUNDS} updates: ${stats(steady)} script`);
  const per = (k) => ((after[k] - before[k]) / ROUNDS);
  console.log(
    `  per update, engine: layouts ${per('LayoutCount').toFixed(2)}, style recalcs ${per('RecalcStyleCount').toFixed(2)}, ` +
      `layout ${(per('LayoutDuration') * 1000).toFixed(2)} ms, style ${(per('RecalcStyleDuration') * 1000).toFixed(2)} ms`,
  );

  await page.click('[data-view="list"]');
  const listSteady = await page.evaluate(
    async ({ list, rounds }) => {
      const times = [];
      for (let r = 0; r < rounds; r++) {
        const next = list.map((s, i) => ({ ...s, state: i % 37 === r % 37 ? 'waiting' : s.state }));
        const t = performance.now();
        window.__demoEmit('fleet-update', next);
        times.push(performance.now() - t);
        await new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
      }
      return times;
    },
    { list: fleet, rounds: ROUNDS },
  );
  console.log(`  list view steady state: ${stats(listSteady)} script`);
  await context.close();
}

// ---- 2. animation without layout ----
for (const [party, standIn] of [[false, false], [true, false], [false, true]]) {
  const { page, context, metrics } = await openPage();
  await page.check('#show-dormant');
  await page.evaluate((list) => window.__demoEmit('fleet-update', list), demoFleet(50, Date.now()));
  if (party) await page.evaluate(() => document.body.setAttribute('data-party', 'on'));
  if (standIn) await page.addStyleTag({ url: '/stand-in-motion.css' });
  await page.waitForTimeout(500);
  const before = await metrics();
  const frames = await page.evaluate(
    () =>
      new Promise((resolve) => {
        let n = 0;
        const end = performance.now() + 2000;
        const tick = (t) => (t < end ? (n++, requestAnimationFrame(tick)) : resolve(n));
        requestAnimationFrame(tick);
      }),
  );
  const after = await metrics();
  const running = await page.evaluate(() => document.getAnimations().length);
  const d = (k) => after[k] - before[k];
  console.log(
    `50 villagers${party ? ', party mode' : ''}${standIn ? ', stand-in motion' : ''}, 2 s idle: ` +
      `${frames} frames, ${running} running animations, ` +
      `layouts ${d('LayoutCount')}, style recalcs ${d('RecalcStyleCount')}`,
  );
  await context.close();
}

await browser.close();
await server.close();
