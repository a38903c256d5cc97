#!/usr/bin/env node
// Memory of the app over time, window shown: 100 recent sessions, 10 of them
// appending a record every second, 5 with a live (fake) agent. Prints each
// process's resident and proportional size every `every` seconds and, at the
// end, the growth per hour fitted over the samples after the first five
// minutes (after the first third when the run is shorter than 15 minutes).
//
//   node bench/soak.mjs [seconds=900] [every=30]
//
// SOAK_SESSIONS / SOAK_APPENDING change the load; SOAK_PAGE_DIR serves
// another copy of the page. Needs build/tinkerholt and build/fakes.
import { makeHome, startAppending, startApp, appProcesses, memory, slope, sleep, removeHome } from './lib/app-run.mjs';

const seconds = Number(process.argv[2] ?? 900);
const every = Number(process.argv[3] ?? 30);
const total = Number(process.env.SOAK_SESSIONS ?? 100);
const appending = Number(process.env.SOAK_APPENDING ?? 10);

const { home, sessions } = makeHome({ sessions: total, spreadMin: 60 });
const app = await startApp({ home, agents: sessions.slice(0, 5), pageDir: process.env.SOAK_PAGE_DIR });
const feed = startAppending(sessions.slice(0, appending));
const roles = ['app', 'web', 'network'];
const samples = [];
try {
  await app.waitFor((t) => t === 'painted');
  const procs = appProcesses(app.proc.pid);
  console.log(`soak: ${total} sessions, ${appending} appending every second, 5 live agents, window shown, ${seconds} s`);
  console.log('   t s   ' + roles.map((r) => `${r} rss/pss MiB`.padStart(22)).join(''));
  const start = Date.now();
  for (;;) {
    const t = (Date.now() - start) / 1000;
    const row = { t };
    for (const r of roles) row[r] = memory(procs[r]);
    samples.push(row);
    console.log(`${t.toFixed(0).padStart(6)}   ` + roles.map((r) => `${row[r].rss.toFixed(1)} / ${row[r].pss.toFixed(1)}`.padStart(22)).join(''));
    if (t >= seconds) break;
    await sleep(Math.min(every, seconds - t) * 1000);
  }
  const skip = seconds >= 900 ? 300 : seconds / 3;
  const tail = samples.filter((s) => s.t >= skip);
  console.log(`growth per hour, fitted over ${tail.length} samples from ${skip.toFixed(0)} s:`);
  for (const r of roles) {
    const perSec = slope(tail.map((s) => s.t), tail.map((s) => s[r].rss));
    const perSecPss = slope(tail.map((s) => s.t), tail.map((s) => s[r].pss));
    console.log(`  ${r.padEnd(8)} rss ${(perSec * 3600).toFixed(1).padStart(7)} MiB/h   pss ${(perSecPss * 3600).toFixed(1).padStart(7)} MiB/h`);
  }
} finally {
  feed.stop();
  await app.stop();
  removeHome(home);
}
