#!/usr/bin/env node
// The real app with a large fleet: N recent sessions (default 2,000), window
// shown, sleeping sessions shown too. Prints the time from start to the first painted card, the header
// counts, how long the page stays busy per second (the longest stall of a
// 50 ms page timer in each second, over 30 s), how fast the page answers a
// probe (a script run queued like input), how long the page takes over each
// "fleet-update", and the CPU each process takes while nothing changes, as
// shown and with the villagers held still.
//
// Then the same home through `tinkerholt serve` in headless Chromium
// (1280x800, asleep sessions shown): how long a click on "List", on the
// village again and on "Show asleep" (off and on) takes to be answered, from
// the click to the end of the next frame, five times each.
//
//   node bench/scale.mjs [sessions=2000] [seconds=30] [--switch-only]
//
// SCALE_PAGE_DIR serves another copy of the page to the app; SCALE_BIN runs
// another build (its folder). Needs build/tinkerholt.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { makeHome, startApp, startServe, appProcesses, ticks, TICK, sleep, removeHome, APP } from './lib/app-run.mjs';

const args = process.argv.slice(2).filter((a) => !a.startsWith('--'));
const switchOnly = process.argv.includes('--switch-only');
const total = Number(args[0] ?? 2000);
const seconds = Number(args[1] ?? 30);
const bin = process.env.SCALE_BIN ? path.join(path.resolve(process.env.SCALE_BIN), 'tinkerholt') : APP;
const { home } = makeHome({ sessions: total, spreadMin: 600 });
const q = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(p * xs.length))];

// View switches in Chromium over serve.
async function switches() {
  const serve = await startServe(bin, home);
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.goto(serve.url);
    await page.waitForFunction(() => document.querySelector('#office > [data-id]'), null, { timeout: 600000 });
    await page.click('#show-dormant');
    await page.waitForFunction((n) => document.getElementById('stats').textContent && document.querySelectorAll('#office > [data-id]').length > 0, total);
    await sleep(2000);
    // From the click to the end of the frame that shows its answer.
    const click = (sel) =>
      page.evaluate(
        (sel) =>
          new Promise((done) => {
            const t0 = performance.now();
            document.querySelector(sel).click();
            requestAnimationFrame(() => setTimeout(() => done(performance.now() - t0), 0));
          }),
        sel,
      );
    const times = { 'List': [], 'village': [], 'Show asleep off': [], 'Show asleep on': [] };
    for (let i = 0; i < 5; i++) {
      times['List'].push(await click('[data-view="list"]'));
      await sleep(300);
      times['village'].push(await click('[data-view="office"]'));
      await sleep(300);
      times['Show asleep off'].push(await click('#show-dormant'));
      await sleep(300);
      times['Show asleep on'].push(await click('#show-dormant'));
      await sleep(300);
    }
    for (const [what, xs] of Object.entries(times)) {
      console.log(`Chromium over serve, ${total} sessions, click on ${what} answered in: median ${q(xs, 0.5).toFixed(0)} ms, max ${Math.max(...xs).toFixed(0)} ms`);
    }
  } finally {
    await browser.close();
    serve.stop();
  }
}

if (switchOnly) {
  try {
    await switches();
  } finally {
    removeHome(home);
  }
  process.exit(0);
}

const app = await startApp({ home, bin, pageDir: process.env.SCALE_PAGE_DIR });
try {
  // Scripts sent before the page has loaded are lost.
  await app.waitFor((t) => t === 'page-loaded', { timeout: 600000 });
  // Show every session, asleep ones too, as a user with a big fleet might.
  app.send(`eval document.getElementById('show-dormant').click()`);
  const paint = await app.note(
    `new Promise((done) => { const look = () => document.querySelector('#office > [data-id]') ? requestAnimationFrame(() => requestAnimationFrame(done)) : setTimeout(look, 20); look(); }).then(() => document.querySelectorAll('#office > [data-id]').length)`,
    600000,
  );
  console.log(`${total} sessions: first card painted ${((paint.at - app.t0) / 1000).toFixed(2)} s after start, ${paint.value} elements`);
  await sleep(3000);
  console.log(`header: ${(await app.note(`document.getElementById('stats').textContent`, 120000)).value}`);
  // The same count from the back end's own report, for comparison.
  const listed = JSON.parse(execFileSync(APP, ['status', '--json'], { env: { ...process.env, HOME: home }, maxBuffer: 1 << 30 }));
  const count = (state) => listed.filter((s) => s.state === state).length;
  console.log(`status --json: waiting ${count('waiting')}, working ${count('working')}, thinking ${count('thinking')}, idle ${count('idle')}, of ${listed.length}`);

  // How long the page takes over each "fleet-update" (its own measure).
  await app.note(`(window.__handled = [], new PerformanceObserver((list) => { for (const e of list.getEntries()) if (e.name === 'fleet-update') window.__handled.push(e.duration); }).observe({ type: 'measure' }), 0)`, 120000);
  // Stalls of a page timer, worst per second.
  await app.note(`(window.__stalls = [], window.__last = performance.now(), window.__worst = 0, window.__tick = setInterval(() => { const t = performance.now(); window.__worst = Math.max(window.__worst, t - window.__last - 50); window.__last = t; }, 50), window.__sec = setInterval(() => { window.__stalls.push(window.__worst); window.__worst = 0; }, 1000), 0)`, 120000);
  const probes = [];
  for (let i = 0; i < seconds; i++) {
    const t = performance.now();
    await app.note('0', 120000);
    probes.push(performance.now() - t);
    await sleep(1000 - (Date.now() % 1000) + ((i * 137) % 1000) * 0.9);
  }
  const stalls = (await app.note(`(clearInterval(window.__tick), clearInterval(window.__sec), window.__stalls)`, 120000)).value;
  console.log(`page busy per second: median ${q(stalls, 0.5).toFixed(0)} ms, p95 ${q(stalls, 0.95).toFixed(0)} ms, max ${Math.max(...stalls).toFixed(0)} ms`);
  console.log(`probe answered in: median ${q(probes, 0.5).toFixed(0)} ms, p95 ${q(probes, 0.95).toFixed(0)} ms, max ${Math.max(...probes).toFixed(0)} ms`);
  const handled = (await app.note(`window.__handled`, 120000)).value;
  if (handled.length) {
    console.log(`"fleet-update" handled in: median ${q(handled, 0.5).toFixed(1)} ms, p95 ${q(handled, 0.95).toFixed(1)} ms, max ${Math.max(...handled).toFixed(1)} ms (${handled.length} updates)`);
  }

  const procs = appProcesses(app.proc.pid);
  const cpu = async (label) => {
    const before = Object.fromEntries(Object.entries(procs).map(([r, p]) => [r, ticks(p)]));
    const t0 = performance.now();
    await sleep(15000);
    const wall = (performance.now() - t0) / 1000;
    const each = Object.entries(procs).map(([r, p]) => `${r} ${(((ticks(p) - before[r]) / TICK / wall) * 100).toFixed(1)} %`);
    console.log(`cpu with nothing changing, ${label} (${wall.toFixed(0)} s): ${each.join(', ')}`);
  };
  await cpu('as shown');
  // Drawing the villagers in view costs the same whatever the fleet's size
  // (in software, about a core for a screenful); with them held still, what
  // is left is the page's own work for the fleet.
  await app.note(`(document.getAnimations().forEach((a) => a.pause()), 0)`, 120000);
  await cpu('villagers held still');
} finally {
  await app.stop();
}
try {
  await switches();
} finally {
  removeHome(home);
}
