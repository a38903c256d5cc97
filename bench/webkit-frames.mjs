#!/usr/bin/env node
// Frame rate of the village in the desktop app's own web view (WebKitGTK):
// the real app on a private virtual screen, a home folder with 50 sessions
// in mixed states, "Show asleep" on, and a requestAnimationFrame counter run
// in the page for a few seconds with party mode off and then on.
//
//   node bench/webkit-frames.mjs [seconds=4]
//
// TINKERHOLT_PAGE_DIR=<folder> serves the page from that folder instead of
// the copy built into the app (to compare two versions of the page without
// rebuilding). Under Xvfb WebKitGTK draws in software, so the figures say
// more about this machine than about a desktop with a GPU: run it once with
// every animation stopped to see the machine's own ceiling.
// Needs build/tinkerholt.
import fs from 'node:fs';
import path from 'node:path';
import { startXvfb, startBus, startFakeDesktop } from '../tests/desktop/support/app.mjs';
import { realApp, quitApp, ask } from '../tests/desktop/features-support.mjs';

const seconds = Number(process.argv[2] ?? 4);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const x = await startXvfb();
const bus = await startBus();
const desk = await startFakeDesktop(bus.address);
const app = realApp(x.display);
app.options.bus = bus.address;
if (process.env.TINKERHOLT_PAGE_DIR) app.options.env.TINKERHOLT_PAGE_DIR = process.env.TINKERHOLT_PAGE_DIR;

// Five kinds of last record, so the cards show working, thinking, waiting
// (answer and question) and asleep villagers.
const now = Date.now();
const kinds = [
  ['assistant', [{ type: 'tool_use', name: 'Edit' }], 0],
  ['user', 'go on', 0],
  ['assistant', [{ type: 'text', text: 'done' }], 0],
  ['assistant', [{ type: 'tool_use', name: 'AskUserQuestion' }], 0],
  ['assistant', [{ type: 'tool_use', name: 'Bash' }], 3600e3],
];
for (let i = 0; i < 50; i++) {
  const dir = path.join(app.home, '.claude', 'projects', `-w-proj${i}`);
  fs.mkdirSync(dir, { recursive: true });
  const [type, content, age] = kinds[i % kinds.length];
  const timestamp = new Date(now - age - i * 1000).toISOString();
  const cwd = `/w/proj${i}`;
  const lines = [
    { type: 'user', timestamp, cwd, gitBranch: 'main', message: { role: 'user', content: `Task number ${i}` } },
    { type, timestamp, cwd, gitBranch: 'main', message: { role: type, model: 'claude-opus-4-5', content } },
  ];
  fs.writeFileSync(path.join(dir, `s${i}.jsonl`), lines.map((l) => JSON.stringify(l) + '\n').join(''));
}

try {
  app.start();
  await app.waitFor(/painted/);
  await ask(app, `document.getElementById('show-dormant').click()`);
  for (const party of ['off', 'on']) {
    await ask(app, `document.body.setAttribute('data-party', '${party}')`);
    await sleep(1500);
    // One line: the app's control channel reads a command per line.
    const counter =
      `new Promise((done) => { let n = 0; const end = performance.now() + ${seconds * 1000}; ` +
      `const tick = (t) => (n++, t < end ? requestAnimationFrame(tick) : ` +
      `done([n / ${seconds}, document.querySelectorAll('#office > .desk-card').length])); requestAnimationFrame(tick); })`;
    const [fps, cards] = await ask(app, counter);
    console.log(`WebKitGTK, party ${party.padEnd(3)} ${cards} cards: ${fps.toFixed(1)} fps`);
  }
} finally {
  await quitApp(app);
  desk.stop();
  bus.stop();
  x.stop();
}
