#!/usr/bin/env node
// From a click on Allow in the browser to the decision on the waiting hook's
// standard output, with `tinkerholt serve --answers`, the real `tinkerholt
// hook` and Debian's Chromium: each round hands a prompt over, waits for the
// card's buttons, clicks Allow (the time taken in the page just before the
// click) and notes when the hook's output arrives; the tool then "runs"
// (PostToolUse) before the next round. Prints the median and the 95th
// percentile next to the target (100 ms).
//
//   node bench/answer_latency.mjs [rounds=40]
//
// Needs build/tinkerholt (or TINKERHOLT_BUILD_DIR).
import fs from 'node:fs';
import { launchBrowser } from '../tests/page/support/harness.mjs';
import {
  ALLOW,
  promptEvent,
  runHook,
  runtimeDir,
  toolDoneEvent,
  until,
  workingSession,
} from '../tests/desktop/answers-support.mjs';
import { BIN, startServe, tempDir } from '../tests/web/support.mjs';

const rounds = Number(process.argv[2] ?? 40);
const cleanups = [];
const home = tempDir('th-answer-latency-');
const run = runtimeDir(home);
const session = await workingSession({ after: (fn) => cleanups.push(fn) }, home, 'forge');
const server = await startServe({ home, env: { XDG_RUNTIME_DIR: run }, args: ['--listen', '127.0.0.1:0', '--answers'] });
const env = { HOME: home, XDG_RUNTIME_DIR: run };

const browser = await launchBrowser();
const page = await browser.newPage();
await page.goto(server.url);
await page.locator(`.desk-card[data-id="${session.id}"]`).waitFor();

const askText = () =>
  page.evaluate((id) => {
    const b = document.querySelector(`[data-id="${id}"] .answer`);
    return b && !b.hidden ? b.querySelector('.ask').textContent : '';
  }, session.id);

const took = [];
for (let i = 0; i < rounds; i++) {
  const command = `make round-${i}`;
  const hook = runHook(BIN, env, promptEvent(session, command), ['--timeout=60']);
  await until('the buttons', askText, (t) => t === command);
  const clicked = await page.evaluate((id) => {
    const at = Date.now();
    document.querySelector(`[data-id="${id}"] [data-answer="allow"]`).click();
    return at;
  }, session.id);
  const r = await hook.done;
  if (r.out !== ALLOW) throw new Error(`round ${i}: the hook said ${JSON.stringify(r.out)}`);
  took.push(r.outAt - clicked);
  await runHook(BIN, env, toolDoneEvent(session)).done;
  await until('the buttons leave', askText, (t) => t === '');
}

took.sort((a, b) => a - b);
const at = (q) => took[Math.min(took.length - 1, Math.floor(q * took.length))];
console.log(`click on Allow to the hook's output, ${rounds} rounds: median ${at(0.5)} ms, p95 ${at(0.95)} ms, max ${took.at(-1)} ms (target < 100 ms)`);

await browser.close();
await server.stop();
for (const fn of cleanups) await fn();
fs.rmSync(home, { recursive: true, force: true });
