#!/usr/bin/env node
// Launch to first painted page of the desktop app, under a private Xvfb and
// session bus. "Painted" is two animation frames after the page finished
// loading, reported by the app's test channel.
//
//   node bench/launch_to_paint.mjs [runs=7]
//
// Uses the embedded page when build/tinkerholt carries an index.html, else
// the desktop test's fixture page. Prints every run and the median.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ROOT, APP, FIXTURE_PAGE, startXvfb } from '../tests/desktop/support/app.mjs';

const runs = Number(process.argv[2] ?? 7);
const realPage = fs.existsSync(path.join(ROOT, 'src', 'index.html'));

function launchOnce(env) {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const proc = spawn(APP, [], { env, stdio: ['pipe', 'pipe', 'ignore'] });
    let text = '';
    let painted = null;
    proc.stdout.on('data', (d) => {
      text += d;
      if (painted === null && text.includes('control: painted')) {
        painted = Number(process.hrtime.bigint() - t0) / 1e6;
        proc.stdin.write('quit\n');
      }
    });
    proc.on('exit', (code) => (painted === null ? reject(new Error(`exited ${code} before painting`)) : resolve(painted)));
    setTimeout(() => proc.kill(), 60000);
  });
}

const xvfb = await startXvfb();
const bus = execFileSync('dbus-daemon', ['--session', '--fork', '--print-address=1', '--print-pid=1'], { encoding: 'utf8' }).trim().split('\n');
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'th-bench-'));
const env = {
  PATH: process.env.PATH,
  HOME: home,
  DISPLAY: xvfb.display,
  DBUS_SESSION_BUS_ADDRESS: bus[0],
  NO_AT_BRIDGE: '1',
  TINKERHOLT_TEST_CONTROL: '1',
  ...(realPage ? {} : { TINKERHOLT_PAGE_DIR: FIXTURE_PAGE }),
};
try {
  const times = [];
  for (let i = 0; i < runs; i++) {
    const ms = await launchOnce(env);
    times.push(ms);
    console.log(`run ${i + 1}: ${ms.toFixed(0)} ms`);
  }
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  const load = os.loadavg()[0].toFixed(1);
  console.log(`launch to first paint (${realPage ? 'embedded page' : 'fixture page'}): ` +
    `median ${median.toFixed(0)} ms, min ${times[0].toFixed(0)} ms, max ${times.at(-1).toFixed(0)} ms ` +
    `over ${runs} runs; load average ${load} on ${os.cpus().length} cores`);
} finally {
  process.kill(Number(bus[1]));
  xvfb.stop();
  fs.rmSync(home, { recursive: true, force: true });
}
