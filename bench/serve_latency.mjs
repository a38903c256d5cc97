#!/usr/bin/env node
// From a line appended to a transcript to the browser's DOM showing it, with
// `tinkerholt serve` and Debian's Chromium: 200 appends that flip one
// session between working and waiting; the page records when its card's
// state changes. Prints the median and the 95th percentile.
//
//   node bench/serve_latency.mjs [appends=200]
//
// Needs build/tinkerholt (or TINKERHOLT_BUILD_DIR).
import fs from 'node:fs';
import { chromium } from 'playwright-core';
import { startServe, tempDir, writeLine } from '../tests/web/support.mjs';

const appends = Number(process.argv[2] ?? 200);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const home = tempDir('th-serve-latency-');
const id = '5e5e5e5e-1111-4222-8333-444444444444';
const cwd = '/tmp/th-latency/project';
for (let i = 0; i < 49; i++) {
  writeLine(home, `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`, `/tmp/th-latency/p${i}`);
}
writeLine(home, id, cwd);
const server = await startServe({ home });

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
const page = await browser.newPage();
await page.goto(server.url);
await page.locator(`.desk-card[data-id="${id}"]`).waitFor();
await page.evaluate(() => {
  window.__changes = [];
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.target.classList?.contains('desk-card')) {
        window.__changes.push({ id: r.target.dataset.id, state: r.target.dataset.state, t: Date.now() });
      }
    }
  }).observe(document.getElementById('office'), { attributes: true, attributeFilter: ['data-state'], subtree: true });
});

const text = { type: 'assistant', message: { role: 'assistant', content: [{ type: 'text', text: 'done' }] } };
const tool = { type: 'assistant', message: { role: 'assistant', content: [{ type: 'tool_use', id: 't', name: 'Bash', input: {} }] } };
const took = [];
for (let i = 0; i < appends; i++) {
  const want = i % 2 === 0 ? 'working' : 'waiting';
  const t0 = Date.now();
  writeLine(home, id, cwd, want === 'working' ? tool : text);
  let seen = null;
  for (let k = 0; k < 500 && !seen; k++) {
    seen = await page.evaluate(([sid, state, since]) =>
      window.__changes.find((c) => c.id === sid && c.state === state && c.t >= since) ?? null, [id, want, t0]);
    if (!seen) await sleep(5);
  }
  if (!seen) throw new Error(`append ${i} never showed`);
  took.push(seen.t - t0);
  await page.evaluate(() => (window.__changes.length = 0));
  await sleep(30);
}
took.sort((a, b) => a - b);
const at = (q) => took[Math.min(took.length - 1, Math.ceil(q * took.length) - 1)];
console.log(`append to DOM over ${took.length} appends: median ${at(0.5)} ms, p95 ${at(0.95)} ms, max ${took.at(-1)} ms`);
await browser.close();
await server.stop();
fs.rmSync(home, { recursive: true, force: true });
