#!/usr/bin/env node
// What the desktop app costs while it sits hidden in the background: 20
// tracked sessions, 5 of them with a live (fake) agent, the real page loaded,
// a tray host on a private session bus. Measures CPU of the app and all its
// children (WebKit's web and network processes) from /proc over a window of
// seconds, and the resident memory of each process.
//
//   node bench/idle_cost.mjs [seconds=30]
//
// Needs build/tinkerholt and build/fakes/claude/claude.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ROOT, APP, startXvfb, startBus, startFakeDesktop } from '../tests/desktop/support/app.mjs';

const seconds = Number(process.argv[2] ?? 30);
const FAKE_CLAUDE = path.join(ROOT, 'build', 'fakes', 'claude', 'claude');
const TICK = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A home with 20 transcripts; each session's last record is old enough to
// make the mix of states realistic (a few waiting, a few idle).
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'th-idle-'));
const work = path.join(home, 'work');
const sessions = [];
for (let i = 0; i < 20; i++) {
  const project = `proj${i}`;
  const cwd = path.join(work, project);
  fs.mkdirSync(cwd, { recursive: true });
  const dir = path.join(home, '.claude', 'projects', cwd.replace(/[^A-Za-z0-9]/g, '-'));
  fs.mkdirSync(dir, { recursive: true });
  const id = `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`;
  const lines = [];
  for (let k = 0; k < 40; k++) {
    const ts = new Date(Date.now() - (40 - k) * 15000).toISOString();
    const user = k % 2 === 0;
    lines.push(JSON.stringify({
      type: user ? 'user' : 'assistant', sessionId: id, cwd, timestamp: ts,
      message: user
        ? { role: 'user', content: `step ${k}` }
        : { role: 'assistant', model: 'claude-x', content: [{ type: 'text', text: `reply ${k}` }] },
    }));
  }
  fs.writeFileSync(path.join(dir, `${id}.jsonl`), lines.join('\n') + '\n');
  sessions.push({ id, cwd });
}

const agents = sessions.slice(0, 5).map(({ id, cwd }) =>
  spawn(FAKE_CLAUDE, ['--session-id', id], { cwd, stdio: 'ignore' }));

const xvfb = await startXvfb();
const bus = await startBus();
const desk = await startFakeDesktop(bus.address, { notifications: true });

const app = spawn(APP, [], {
  env: {
    PATH: process.env.PATH, HOME: home, DISPLAY: xvfb.display, NO_AT_BRIDGE: '1',
    DBUS_SESSION_BUS_ADDRESS: bus.address, LC_ALL: 'C.UTF-8', TINKERHOLT_TEST_CONTROL: '1',
    ...(process.env.IDLE_PAGE_DIR ? { TINKERHOLT_PAGE_DIR: process.env.IDLE_PAGE_DIR } : {}),
  },
  stdio: ['pipe', 'pipe', 'inherit'],
});
let out = '';
const seen = (text) => out.includes(`control: ${text}\n`);
app.stdout.on('data', (d) => (out += d));
async function until(text) {
  for (let i = 0; i < 600 && !seen(text); i++) await sleep(100);
  if (!seen(text)) throw new Error(`app never reported ${text}`);
}

function tree(root) {
  const parent = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parent.set(Number(name), Number(fields[1]));
    } catch {}
  }
  const pids = [root];
  for (let changed = true; changed;) {
    changed = false;
    for (const [pid, ppid] of parent) {
      if (pids.includes(ppid) && !pids.includes(pid)) { pids.push(pid); changed = true; }
    }
  }
  return pids;
}

function threads(pid) {
  try {
    return fs.readdirSync(`/proc/${pid}/task`).map((tid) => sample(`${pid}/task/${tid}`)).filter(Boolean);
  } catch {
    return [];
  }
}

function sample(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const rss = Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0);
    return { pid, name, ticks: Number(f[11]) + Number(f[12]), rssKb: rss };
  } catch {
    return null;
  }
}

try {
  await until('painted');
  await sleep(3000);
  app.stdin.write('close\n');
  await until('hidden');
  await sleep(5000); // let the hidden view settle
  app.stdin.write("eval window.webkit.messageHandlers.tinkerholt.postMessage(JSON.stringify(" +
    "{type: 'note', text: 'visibility ' + document.visibilityState}))\n");
  if (process.env.IDLE_EVAL) app.stdin.write(`eval ${process.env.IDLE_EVAL}\n`);

  const pids = tree(app.pid);
  const before = new Map(pids.map((p) => [p, sample(p)]));
  const appThreads = new Map(threads(app.pid).map((t) => [t.pid, t]));
  const t0 = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;

  let total = 0;
  console.log(/control: note (visibility \w+)/.exec(out)?.[1] ?? 'visibility unknown');
  console.log(`idle, window hidden, 20 sessions, 5 live agents, ${wall.toFixed(1)} s`);
  console.log('process                     cpu %   rss MiB');
  for (const pid of pids) {
    const a = before.get(pid), b = sample(pid);
    if (!a || !b) continue;
    const cpu = ((b.ticks - a.ticks) / TICK / wall) * 100;
    total += cpu;
    console.log(`${`${b.name} (${pid})`.padEnd(26)} ${cpu.toFixed(2).padStart(6)}  ${(b.rssKb / 1024).toFixed(1).padStart(8)}`);
  }
  console.log(`total                      ${total.toFixed(2).padStart(6)}  (target < 2 % of one core)`);
  console.log('app threads with any CPU:');
  for (const t of threads(app.pid)) {
    const a = appThreads.get(t.pid);
    if (!a || t.ticks === a.ticks) continue;
    console.log(`  ${`${t.name} (${t.pid.split('/').pop()})`.padEnd(24)} ${(((t.ticks - a.ticks) / TICK / wall) * 100).toFixed(2).padStart(6)}`);
  }
  app.stdin.write('quit\n');
  await new Promise((r) => app.on('exit', r));
} finally {
  app.kill();
  agents.forEach((a) => a.kill());
  desk.stop();
  bus.stop();
  xvfb.stop();
  fs.rmSync(home, { recursive: true, force: true });
}
