#!/usr/bin/env node
// What the village costs while it is on screen, in both engines: the CPU of
// the whole app with 0, 20 and 50 villagers in view, in party mode with 50,
// and with the window of 50 minimised or covered, all with the motion mode
// full; and with 50 villagers in each motion mode while another window has
// the focus.
//
//   desktop  The real app under its own Xvfb with openbox, window shown at
//            its own size (1120x760). CPU of the app, WebKit web and network
//            processes together.
//   browser  `tinkerholt serve` and headless Chromium (software drawing,
//            --disable-gpu) showing the page at 1280x800 (minimised: a
//            Chromium window on its own Xvfb with openbox). CPU of every
//            Chromium process together; serve's own is printed beside it.
//            Chromium on Linux does not tell a page that its window is
//            covered, so "covered" is a desktop case only.
//
// Each case starts the app fresh with a home of generated sessions (working,
// thinking and waiting in turn), waits for the first paint and every card,
// sets the case up, lets it settle 5 s and then counts 15 s of CPU.
//
//   node bench/shown_cost.mjs [desktop|browser|both] [cases=0,20,50,party,minimised,covered]
//
// The motion modes, each with 50 villagers of which N wait (calm-3,
// calm-0, still-3, still-0, full-3, ...): the window is shown, and a small
// terminal (xterm) over its corner has the focus, as when the village sits
// in a corner of the screen while its user types elsewhere. In the browser
// this is a Chromium window on its own Xvfb with openbox, software drawing.
//
// Three more cases, with 20 villagers, measure the engine rather than the
// village: what a drawing costs however little it changes.
//
//   held        every animation held still: nothing changes on screen.
//   step-small  held, and one 8x8 square changes 12 times a second: the
//               cost of one small drawing, whatever the village holds.
//   step-full   held, the village's cards hidden, and a see-through layer
//               over the whole window changes 12 times a second: the cost
//               of drawing the whole window anew, with nothing in it.
//
// The engines draw only what changed, but WebKit draws the one rectangle
// around every change once there are more than ten of them, or once they
// cover a quarter of that rectangle; a village whose every villager moves
// on each step is then drawn as a whole window, so step-full is the least
// such a step can cost.
//
// BENCH_BIN=<folder> runs the tinkerholt (and its modules) in that folder,
// to measure another build; BENCH_PAGE_DIR=<folder> lays another copy of the
// page over the desktop app's own.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  APP, makeVillageHome, startApp, startServe, appProcesses, descendants, ticks, TICK, sleep, removeHome,
} from './lib/app-run.mjs';
import { windowOf, iconify, cover, pointerTo, terminal } from '../tests/desktop/support/x11.mjs';
import { startXvfb } from '../tests/desktop/support/app.mjs';

const [which = 'both', list = '0,20,50,party,minimised,covered'] = process.argv.slice(2);
const cases = list.split(',');
const bin = process.env.BENCH_BIN ? path.join(path.resolve(process.env.BENCH_BIN), 'tinkerholt') : APP;
const pageDir = process.env.BENCH_PAGE_DIR;
const SETTLE_MS = 5000;
const MEASURE_S = 15;
// Nothing listens here: no usage or update request leaves the machine.
const NOWHERE = 'http://127.0.0.1:9';

const villagers = (name) => (/^\d+$/.test(name) ? Number(name) : name === 'held' || name.startsWith('step-') ? 20 : 50);
// A motion mode case: [mode, how many wait], or null.
const modeCase = (name) => {
  const m = /^(full|calm|still)-(\d+)$/.exec(name);
  return m ? [m[1], Number(m[2])] : null;
};
const homeFor = (name) => makeVillageHome(villagers(name), modeCase(name) ? { waiting: modeCase(name)[1] } : {});

// What each engine case runs in the page once every card is there.
const STEP_MS = 1000 / 12;
const hold = "import('./motion.js').then((m) => m.holdAt(0))";
const changing = (css, box) =>
  `(() => { const sheet = new CSSStyleSheet(); sheet.replaceSync('${css}'); ` +
  'document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet]; ' +
  "const d = document.createElement('div'); " +
  `d.style.cssText = 'position:fixed;left:0;top:0;${box};z-index:9999;pointer-events:none'; ` +
  'document.body.append(d); let k = 0; ' +
  `setInterval(() => { k++; d.style.background = k % 2 ? 'rgba(0,0,0,0)' : 'rgba(0,0,0,0.004)'; }, ${STEP_MS}); })()`;
// The mode a case runs in: its own, or full (the village as it always moved).
const chooseMode = (name) =>
  `document.querySelector('#motion-menu [data-mode="${modeCase(name)?.[0] ?? 'full'}"]')?.click()`;
// What the page says about focus and motion once measured.
const MOTION_STATE =
  "import('./motion.js').then((m) => ({ focus: document.hasFocus(), waiting: document.querySelectorAll('#office > .desk-card[data-state=waiting]').length, ...m.motionState() })).catch(() => ({ focus: document.hasFocus() }))";
// How many cards waited at the end: a generated session that thinks turns
// to "your turn" once the reply window has passed, so a slow start can
// measure more waiting villagers than the case set up.
const describeState = (s) =>
  s ? `  [${s.mode ?? '-'}, focus ${s.focus}, looked ${s.looked}, stepping ${s.stepping}, waiting ${s.waiting ?? '-'}]` : '';
const caseScript = {
  party: "document.body.setAttribute('data-party', 'on')",
  held: hold,
  'step-small': `${hold}.then(() => ${changing('', 'width:8px;height:8px')})`,
  'step-full': `${hold}.then(() => ${changing('#office > * { visibility: hidden !important }', 'width:100vw;height:100vh')})`,
};

// CPU ticks the whole machine has spent busy, from /proc/stat.
function machineTicks() {
  const [, ...f] = fs.readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).map(Number);
  // user nice system idle iowait irq softirq steal
  return f[0] + f[1] + f[2] + f[5] + f[6] + f[7];
}

// Percent of one core that `pids` take over the next MEASURE_S seconds, each
// and in total; and what the rest of the machine took meanwhile, besides
// this bench and everything it started (other people's work skews the
// figures: a case is worth keeping only when that is near 0).
async function cpuOf(pids) {
  const ours = descendants(process.pid);
  const before = pids.map(ticks);
  const oursBefore = ours.map(ticks);
  const machineBefore = machineTicks();
  const t0 = performance.now();
  await sleep(MEASURE_S * 1000);
  const wall = (performance.now() - t0) / 1000;
  const share = (n) => (n / TICK / wall) * 100;
  const each = pids.map((p, i) => share(ticks(p) - before[i]));
  const oursSpent = ours.reduce((sum, p, i) => sum + ticks(p) - oursBefore[i], 0);
  return { each, total: each.reduce((a, b) => a + b, 0), others: share(machineTicks() - machineBefore - oursSpent) };
}

const pct = (v) => `${v.toFixed(1).padStart(5)} %`;

// A small terminal over the top left corner of `display`, which takes the
// focus, with the pointer over it; resolves once it is mapped, with a
// stop().
async function elsewhere(display) {
  const term = await terminal(display, ['-geometry', '60x10+0+0']);
  await pointerTo(display, 60, 60);
  return term;
}

async function desktopCase(name) {
  const n = villagers(name);
  const home = homeFor(name);
  const app = await startApp({
    home, bin, pageDir, wm: true,
    env: {
      TINKERHOLT_USAGE_ORIGIN: NOWHERE,
      TINKERHOLT_WEBSITE_ORIGIN: NOWHERE,
      TINKERHOLT_USAGE_CACHE: path.join(home, 'usage-cache.json'),
    },
  });
  let covering = null;
  try {
    await app.waitFor((t) => t === 'painted');
    const cards = await app.note(
      `new Promise((done) => { const look = () => document.querySelectorAll('#office > .desk-card').length >= ${n} ? done(document.querySelectorAll('#office > .desk-card').length) : setTimeout(look, 50); look(); })`,
      60000,
    );
    app.send(`eval ${chooseMode(name)}`);
    if (caseScript[name]) app.send(`eval ${caseScript[name]}`);
    if (name === 'minimised') await iconify(app.display, await windowOf(app.display, 'Tinkerholt'));
    if (name === 'covered') covering = await cover(app.display);
    if (modeCase(name)) covering = await elsewhere(app.display);
    await sleep(SETTLE_MS);
    const procs = appProcesses(app.proc.pid);
    const roles = ['app', 'web', 'network'];
    const { each, total, others } = await cpuOf(roles.map((r) => procs[r]));
    const state = (await app.note(MOTION_STATE, 10000)).value;
    console.log(
      `desktop  ${name.padEnd(9)} ${String(cards.value).padStart(3)} cards   whole app ${pct(total)}   ` +
        roles.map((r, i) => `${r} ${pct(each[i])}`).join('   ') +
        `   others ${pct(others)}` +
        describeState(state),
    );
  } finally {
    await covering?.stop();
    await app.stop();
    removeHome(home);
  }
}

async function browserCase(name) {
  if (name === 'covered') {
    console.log('browser  covered   (not measured: Chromium does not tell a page on Linux that it is covered)');
    return;
  }
  const n = villagers(name);
  const home = homeFor(name);
  const serve = await startServe(bin, home);
  // Minimised and the motion modes take a window on a screen with a window
  // manager; the others are drawn headless.
  const screen =
    name === 'minimised' || modeCase(name) ? await startXvfb(modeCase(name) ? { screen: '1400x1000x24' } : {}) : null;
  const wm = screen && spawn('openbox', ['--sm-disable'], { env: { ...process.env, DISPLAY: screen.display }, stdio: 'ignore' });
  const server = await chromium.launchServer({
    executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
    headless: !screen,
    env: screen ? { ...process.env, DISPLAY: screen.display } : process.env,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    // As a user's browser: a hidden or covered window is a hidden page.
    ignoreDefaultArgs: ['--disable-backgrounding-occluded-windows', '--disable-renderer-backgrounding',
      '--disable-background-timer-throttling'],
  });
  const browser = await chromium.connect(server.wsEndpoint());
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.goto(serve.url);
    // Playwright tells every page that it has the focus (again on each
    // load); a window on a screen of its own says what it really has.
    if (screen) await (await context.newCDPSession(page)).send('Emulation.setFocusEmulationEnabled', { enabled: false });
    await page.waitForFunction((count) => document.querySelectorAll('#office > .desk-card').length >= count, n, {
      timeout: 60000,
    });
    const cards = await page.evaluate(() => document.querySelectorAll('#office > .desk-card').length);
    await page.evaluate(chooseMode(name));
    if (caseScript[name]) await page.evaluate(caseScript[name]);
    const away = modeCase(name) ? await elsewhere(screen.display) : null;
    if (name === 'minimised') {
      // As a task bar does: the window manager is asked to minimise it.
      const title = await page.title();
      await iconify(screen.display, await windowOf(screen.display, `${title} - Chromium`));
    }
    await sleep(SETTLE_MS);
    const pids = descendants(server.process().pid);
    const [{ total, others }, servePart] = await Promise.all([cpuOf(pids), cpuOf([serve.proc.pid])]);
    const hidden = await page.evaluate(() => document.visibilityState);
    const state = await page.evaluate(MOTION_STATE);
    away?.stop();
    console.log(
      `browser  ${name.padEnd(9)} ${String(cards).padStart(3)} cards   Chromium ${pct(total)} ` +
        `(${pids.length} processes)   serve ${pct(servePart.total)}   page ${hidden}   others ${pct(others)}` +
        describeState(state),
    );
  } finally {
    await browser.close();
    await server.close();
    serve.stop();
    wm?.kill();
    screen?.stop();
    removeHome(home);
  }
}

console.log(`${os.loadavg().map((l) => l.toFixed(2)).join(' ')} load average; ${bin}${pageDir ? ` with the page in ${pageDir}` : ''}`);
for (const name of cases) {
  if (which === 'desktop' || which === 'both') await desktopCase(name);
  if (which === 'browser' || which === 'both') await browserCase(name);
}
console.log(`${os.loadavg().map((l) => l.toFixed(2)).join(' ')} load average at the end`);
