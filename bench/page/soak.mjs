#!/usr/bin/env node
// The page over time in headless Chromium, under the load of the app's own
// soak (bench/soak.mjs): 100 sessions, 10 of them changing every second
// (state, tool, age) and moving in the fleet order as they do. Prints, every
// `every` seconds, the JS heap, the document's node and listener counts and
// the renderer's resident and proportional size, and at the end the growth
// per hour fitted over the samples after the first five minutes (after the
// first third when the run is shorter than 15 minutes).
//
//   node bench/page/soak.mjs [seconds=900] [every=30]
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer, launchBrowser } from '../../tests/page/support/harness.mjs';
import { demoFleet } from '../../tools/demo-fleet.mjs';
import { memory, slope, sleep } from '../lib/app-run.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const seconds = Number(process.argv[2] ?? 900);
const every = Number(process.argv[3] ?? 30);

const server = await startServer({
  overrides: {
    '/bridge.js': {
      body: fs.readFileSync(path.join(here, '../../tools/demo-bridge.js'), 'utf8'),
      type: 'text/javascript; charset=utf-8',
    },
  },
});
const browser = await launchBrowser();

// The renderer processes of the browser this script started.
function renderers(root) {
  const kids = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(name));
    } catch {}
  }
  const out = [];
  for (const todo = [root]; todo.length; ) {
    const pid = todo.pop();
    for (const kid of kids.get(pid) ?? []) {
      todo.push(kid);
      try {
        if (fs.readFileSync(`/proc/${kid}/cmdline`, 'utf8').includes('--type=renderer')) out.push(kid);
      } catch {}
    }
  }
  return out;
}

try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.goto(server.url);
  await page.waitForSelector('#updated:not(:empty)');
  const cdp = await context.newCDPSession(page);
  // The load runs inside the page, one update a second, as the shell sends it.
  await page.evaluate((list) => {
    const rank = { waiting: 0, working: 1, thinking: 2, idle: 3, dormant: 4 };
    const states = ['working', 'thinking', 'idle', 'waiting'];
    const tools = ['Edit', 'Bash', 'Read', 'Grep'];
    let r = 0;
    window.__soak = setInterval(() => {
      const now = Date.now();
      r++;
      for (let i = 0; i < 10; i++) {
        const s = list[i * 10];
        s.state = states[(r + i) % states.length];
        s.tool = tools[(r * 3 + i) % tools.length];
        s.last_ms = now;
      }
      const sorted = [...list].sort((a, b) => rank[a.state] - rank[b.state] || b.last_ms - a.last_ms);
      window.__demoEmit('fleet-update', sorted);
    }, 1000);
  }, demoFleet(100, Date.now(), { subagents: true }).map((s) => ({ ...s, state: s.state === 'dormant' ? 'idle' : s.state })));

  console.log(`page soak in Chromium: 100 sessions, 10 changing every second, ${seconds} s`);
  console.log('   t s   heap MiB   nodes   listeners   renderer rss/pss MiB');
  const samples = [];
  const start = Date.now();
  for (;;) {
    const t = (Date.now() - start) / 1000;
    await cdp.send('HeapProfiler.collectGarbage');
    const { usedSize } = await cdp.send('Runtime.getHeapUsage');
    const { nodes, jsEventListeners } = await cdp.send('Memory.getDOMCounters');
    const mem = renderers(process.pid).map(memory).reduce((a, m) => ({ rss: a.rss + m.rss, pss: a.pss + m.pss }), { rss: 0, pss: 0 });
    const row = { t, heap: usedSize / 1048576, nodes, listeners: jsEventListeners, ...mem };
    samples.push(row);
    console.log(
      `${t.toFixed(0).padStart(6)}   ${row.heap.toFixed(2).padStart(8)}${String(nodes).padStart(8)}${String(jsEventListeners).padStart(12)}` +
        `   ${row.rss.toFixed(1)} / ${row.pss.toFixed(1)}`,
    );
    if (t >= seconds) break;
    await sleep(Math.min(every, seconds - t) * 1000);
  }
  const skip = seconds >= 900 ? 300 : seconds / 3;
  const tail = samples.filter((s) => s.t >= skip);
  const perHour = (k) => slope(tail.map((s) => s.t), tail.map((s) => s[k])) * 3600;
  console.log(`growth per hour, fitted over ${tail.length} samples from ${skip.toFixed(0)} s:`);
  console.log(`  JS heap ${perHour('heap').toFixed(2)} MiB/h, nodes ${perHour('nodes').toFixed(0)}/h, listeners ${perHour('listeners').toFixed(0)}/h`);
  console.log(`  renderer rss ${perHour('rss').toFixed(1)} MiB/h   pss ${perHour('pss').toFixed(1)} MiB/h`);
} finally {
  await browser.close();
  await server.close();
}
