#!/usr/bin/env node
// The whole app's proportional set size (app, WebKit web and network
// processes) with 0, 20 and 50 recent sessions shown in the village, each
// measured 20 s after the first paint, and the CPU the web process takes
// over the last 15 s of that (the villagers animate all the while).
//
//   node bench/pss.mjs [counts=0,20,50]
//
// PSS_PAGE_DIR serves another copy of the page. Needs build/tinkerholt.
import { makeHome, startApp, appProcesses, memory, ticks, TICK, sleep, removeHome } from './lib/app-run.mjs';

const counts = (process.argv[2] ?? '0,20,50').split(',').map(Number);
console.log('sessions      app MiB   web MiB   network MiB   total MiB (PSS)   web CPU %');
for (const n of counts) {
  const { home, sessions } = makeHome({ sessions: n, spreadMin: 60 });
  const app = await startApp({ home, agents: sessions.slice(0, 5), pageDir: process.env.PSS_PAGE_DIR });
  try {
    await app.waitFor((t) => t === 'painted');
    await sleep(5000);
    const procs = appProcesses(app.proc.pid);
    const before = ticks(procs.web);
    await sleep(15000);
    const cpu = ((ticks(procs.web) - before) / TICK / 15) * 100;
    const m = Object.fromEntries(['app', 'web', 'network'].map((r) => [r, memory(procs[r]).pss]));
    const sum = m.app + m.web + m.network;
    console.log(
      `${String(n).padStart(8)}   ${m.app.toFixed(1).padStart(10)}${m.web.toFixed(1).padStart(10)}${m.network.toFixed(1).padStart(14)}${sum.toFixed(1).padStart(12)}` +
        `${cpu.toFixed(1).padStart(14)}`,
    );
  } finally {
    await app.stop();
    removeHome(home);
  }
}
