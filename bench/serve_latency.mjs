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
import { launchChromium, startServe, tempDir, writeLine } from '../tests/web/support.mjs';
import { latencyLine, timeAppends, watchCardStates } from './lib/append-latency.mjs';

const appends = Number(process.argv[2] ?? 200);

const home = tempDir('th-serve-latency-');
const id = '5e5e5e5e-1111-4222-8333-444444444444';
const cwd = '/tmp/th-latency/project';
for (let i = 0; i < 49; i++) {
  writeLine(home, `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`, `/tmp/th-latency/p${i}`);
}
writeLine(home, id, cwd);
const server = await startServe({ home });

const browser = await launchChromium();
const page = await browser.newPage();
await page.goto(server.url);
await page.locator(`.desk-card[data-id="${id}"]`).waitFor();
await watchCardStates(page);

const took = await timeAppends(page, { home, id, cwd, appends });
console.log(latencyLine(took));
await browser.close();
await server.stop();
fs.rmSync(home, { recursive: true, force: true });
