#!/usr/bin/env node
// What one browser tab receives from `tinkerholt serve` with a large fleet in
// which one session changes every second: 20,000 tracked sessions (one
// transcript each), one line appended to one of them each second, one
// connected tab that acknowledges every event as the page does. Prints the
// bytes a second the tab got, beside the size of the whole list it would
// have got every second without patches.
//
//   node bench/serve_bandwidth.mjs [sessions=20000] [seconds=30]
//
// Needs build/tinkerholt (or TINKERHOLT_BUILD_DIR).
import fs from 'node:fs';
import { openSocket, startServe, tempDir, writeLine } from '../tests/web/support.mjs';

const count = Number(process.argv[2] ?? 20000);
const seconds = Number(process.argv[3] ?? 30);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const id = (i) => `bbbbbbbb-0000-4000-8000-${String(i).padStart(12, '0')}`;

const home = tempDir('th-serve-bandwidth-');
for (let i = 0; i < count; i++) writeLine(home, id(i), `/tmp/th-bandwidth/p${i % 100}`);
const server = await startServe({ home });
const fleet = await fetch(`${server.origin}/api/fleet`, { headers: { Authorization: `Bearer ${server.token}` } });
const whole = (await fleet.text()).length;

const tab = await openSocket(server);
await tab.next((m) => m.t === 'event' && m.event === 'fleet-update', 60000);
await sleep(3000);
const b0 = tab.bytes;
const t0 = Date.now();
for (let s = 0; s < seconds; s++) {
  writeLine(home, id(s % count), `/tmp/th-bandwidth/p${s % count % 100}`, {
    type: 'assistant',
    message: { role: 'assistant', content: [{ type: 'tool_use', id: `t${s}`, name: 'Bash', input: {} }] },
  });
  await sleep(1000);
}
const perSecond = (tab.bytes - b0) / ((Date.now() - t0) / 1000);
const got = tab.last.get('fleet-update')?.payload.length;
console.log(`sessions tracked: ${got} (asked for ${count})`);
console.log(`whole list: ${(whole / 1024).toFixed(0)} KiB, what every tab would read each second without patches`);
console.log(`one tab received: ${(perSecond / 1024).toFixed(2)} KiB/s over ${seconds} s with one change a second`);
tab.close();
await server.stop();
fs.rmSync(home, { recursive: true, force: true });
