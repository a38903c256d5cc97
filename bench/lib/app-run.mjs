// Shared pieces of the app benchmarks: a temporary home holding generated
// transcripts, the real app under a private Xvfb and session bus with the
// test control channel, and per-process memory and CPU read from /proc.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ROOT, APP, startXvfb, startBus, startFakeDesktop, onControlLines } from '../../tests/desktop/support/app.mjs';

export { ROOT, APP };
export const FAKE_CLAUDE = path.join(ROOT, 'build', 'fakes', 'claude', 'claude');
export const TICK = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function record(id, cwd, k, tsMs) {
  const user = k % 2 === 0;
  return JSON.stringify({
    type: user ? 'user' : 'assistant', sessionId: id, cwd, timestamp: new Date(tsMs).toISOString(),
    message: user
      ? { role: 'user', content: `step ${k}` }
      : { role: 'assistant', model: 'claude-sonnet-4-5', content: [{ type: 'text', text: `reply ${k}` }] },
  });
}

// A home with `sessions` transcripts spread over `projects` folders, all
// touched within the last `spreadMin` minutes (so every one is recent), with
// `lines` records each. Returns the home and, per session, its id, folder and
// file.
export function makeHome({ sessions, projects = Math.max(1, Math.ceil(sessions / 20)), lines = 6, spreadMin = 300 }) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'th-bench-'));
  const now = Date.now();
  const out = [];
  for (let i = 0; i < sessions; i++) {
    const project = `proj${i % projects}`;
    const cwd = path.join(home, 'work', project);
    const dir = path.join(home, '.claude', 'projects', cwd.replace(/[^A-Za-z0-9]/g, '-'));
    if (i < projects) fs.mkdirSync(cwd, { recursive: true }), fs.mkdirSync(dir, { recursive: true });
    const id = `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`;
    const last = now - ((i * 7919) % (spreadMin * 60)) * 1000;
    const text = [];
    for (let k = 0; k < lines; k++) text.push(record(id, cwd, k, last - (lines - 1 - k) * 15000));
    const file = path.join(dir, `${id}.jsonl`);
    fs.writeFileSync(file, text.join('\n') + '\n');
    const t = new Date(last);
    fs.utimesSync(file, t, t);
    out.push({ id, cwd, file, k: lines });
  }
  return { home, sessions: out };
}

// Appends one record a second to each of `list` (a session list from makeHome).
export function startAppending(list, everyMs = 1000) {
  const timer = setInterval(() => {
    for (const s of list) fs.appendFileSync(s.file, record(s.id, s.cwd, s.k++, Date.now()) + '\n');
  }, everyMs);
  return { stop: () => clearInterval(timer) };
}

// A home whose sessions show as a village of `sessions` villagers in a mix
// of states, each a kind of last record as Claude Code writes it: two kinds
// of working, thinking, and two kinds of waiting (a finished reply and a
// question). Every record is fresh, so the states hold for a minute.
// `waiting`: how many of them wait (the first ones); by default two in five.
export function makeVillageHome(sessions, { waiting } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'th-bench-'));
  // Claude Code's folder is there even when no session is.
  fs.mkdirSync(path.join(home, '.claude', 'projects'), { recursive: true });
  const now = Date.now();
  const kinds = [
    ['assistant', [{ type: 'tool_use', id: 't', name: 'Edit', input: {} }]],
    ['user', 'go on'],
    ['assistant', [{ type: 'text', text: 'done' }]],
    ['assistant', [{ type: 'tool_use', id: 't', name: 'Bash', input: {} }]],
    ['assistant', [{ type: 'tool_use', id: 't', name: 'AskUserQuestion', input: {} }]],
  ];
  for (let i = 0; i < sessions; i++) {
    const cwd = path.join(home, 'work', `village-${i}`);
    const dir = path.join(home, '.claude', 'projects', cwd.replace(/[^A-Za-z0-9]/g, '-'));
    fs.mkdirSync(dir, { recursive: true });
    const id = `00000000-0000-4000-9000-${String(i).padStart(12, '0')}`;
    const kind =
      waiting === undefined ? i % kinds.length : i < waiting ? [2, 4][i % 2] : [0, 1, 3][i % 3];
    const [type, content] = kinds[kind];
    const timestamp = new Date(now - i * 500).toISOString();
    const lines = [
      { type: 'user', sessionId: id, cwd, timestamp, gitBranch: 'main', message: { role: 'user', content: `Task number ${i}` } },
      { type, sessionId: id, cwd, timestamp, gitBranch: 'main', message: { role: type, model: 'claude-opus-4-5', content } },
    ];
    fs.writeFileSync(path.join(dir, `${id}.jsonl`), lines.map((l) => JSON.stringify(l) + '\n').join(''));
  }
  return home;
}

// The app with the window shown. `pageDir` serves another copy of the page
// (to measure an older page with the same build); `bin` runs another build
// of the program; `wm` puts a window manager (openbox) on the screen, so the
// window can be minimised and covered.
export async function startApp({ home, agents = [], pageDir, env = {}, bin = APP, wm = false }) {
  const xvfb = await startXvfb();
  const openbox = wm
    ? spawn('openbox', ['--sm-disable'], { env: { ...process.env, DISPLAY: xvfb.display }, stdio: 'ignore' })
    : null;
  const bus = await startBus();
  const desk = await startFakeDesktop(bus.address, { notifications: true });
  const fakes = agents.map(({ id, cwd }) => spawn(FAKE_CLAUDE, ['--session-id', id], { cwd, stdio: 'ignore' }));
  const t0 = performance.now();
  const proc = spawn(bin, [], {
    env: {
      PATH: process.env.PATH, HOME: home, DISPLAY: xvfb.display, NO_AT_BRIDGE: '1',
      DBUS_SESSION_BUS_ADDRESS: bus.address, LC_ALL: 'C.UTF-8', TINKERHOLT_TEST_CONTROL: '1',
      ...(pageDir ? { TINKERHOLT_PAGE_DIR: pageDir } : {}),
      ...env,
    },
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  const app = { proc, t0, display: xvfb.display, lines: [], waiters: new Set() };
  onControlLines(proc.stdout, (text) => {
    app.lines.push({ at: performance.now(), text });
    for (const w of app.waiters) w();
  });
  // Resolves with the first control line (from index `from`) that `pred` accepts.
  app.waitFor = (pred, { from = 0, timeout = 180000 } = {}) =>
    new Promise((resolve, reject) => {
      const check = () => {
        const hit = app.lines.slice(from).find((l) => pred(l.text));
        if (hit) {
          app.waiters.delete(check);
          clearTimeout(timer);
          resolve(hit);
        }
      };
      const timer = setTimeout(() => {
        app.waiters.delete(check);
        reject(new Error('app: nothing matched in time'));
      }, timeout);
      app.waiters.add(check);
      check();
    });
  app.send = (line) => proc.stdin.write(`${line}\n`);
  // Runs `js` in the page; the page's answer comes back as "note TEXT".
  app.note = async (js, timeout) => {
    const tag = `n${Math.random().toString(36).slice(2)}`;
    const from = app.lines.length;
    app.send(`eval Promise.resolve().then(() => ${js}).then((v) => window.webkit.messageHandlers.tinkerholt.postMessage(JSON.stringify({type: 'note', text: '${tag} ' + JSON.stringify(v)})))`);
    const hit = await app.waitFor((t) => t.startsWith(`note ${tag} `), { from, timeout });
    return { at: hit.at, value: JSON.parse(hit.text.slice(`note ${tag} `.length)) };
  };
  app.stop = async () => {
    app.send('quit');
    await Promise.race([new Promise((r) => proc.on('exit', r)), sleep(5000)]);
    if (proc.exitCode === null) proc.kill('SIGKILL');
    fakes.forEach((f) => f.kill());
    desk.stop();
    bus.stop();
    openbox?.kill();
    xvfb.stop();
  };
  return app;
}

// `root` and every process below it.
export function descendants(root) {
  const parent = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      parent.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {}
  }
  const pids = [root];
  for (let changed = true; changed; ) {
    changed = false;
    for (const [pid, ppid] of parent) {
      if (pids.includes(ppid) && !pids.includes(pid)) pids.push(pid), (changed = true);
    }
  }
  return pids;
}

// The app's process and its WebKit helpers, by role.
export function appProcesses(root) {
  const roles = {};
  for (const pid of descendants(root)) {
    const name = comm(pid);
    if (pid === root) roles.app = pid;
    else if (/WebKitWebProces/.test(name)) roles.web = pid;
    else if (/WebKitNetworkP/.test(name)) roles.network = pid;
  }
  return roles;
}

// `tinkerholt serve` (the program `bin`) with home `home`, on a free port of
// 127.0.0.1; resolves with its address once it printed it, and a stop().
export async function startServe(bin, home) {
  const proc = spawn(bin, ['serve', '--listen', '127.0.0.1:0'], {
    env: {
      PATH: process.env.PATH, HOME: home,
      // Nothing listens here: no usage or update request leaves the machine.
      TINKERHOLT_USAGE_ORIGIN: 'http://127.0.0.1:9', TINKERHOLT_WEBSITE_ORIGIN: 'http://127.0.0.1:9',
      TINKERHOLT_USAGE_CACHE: path.join(home, 'usage-cache.json'),
    },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const url = await new Promise((resolve, reject) => {
    let text = '';
    proc.stdout.on('data', (d) => {
      text += d;
      const m = /serving at (\S+)/.exec(text);
      if (m) resolve(m[1]);
    });
    proc.on('exit', (code) => reject(new Error(`serve exited with ${code}`)));
  });
  return { proc, url, stop: () => proc.kill() };
}

function comm(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
}

// Resident and proportional set size in MiB (0 when the process is gone).
export function memory(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const kb = (key) => Number(new RegExp(`^${key}:\\s+(\\d+)`, 'm').exec(text)?.[1] ?? 0);
    return { rss: kb('Rss') / 1024, pss: kb('Pss') / 1024 };
  } catch {
    return { rss: 0, pss: 0 };
  }
}

// CPU ticks (user + system) of a process.
export function ticks(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(f[11]) + Number(f[12]);
  } catch {
    return 0;
  }
}

// Least-squares slope of y over x.
export function slope(xs, ys) {
  const n = xs.length;
  if (n < 2) return 0;
  const mx = xs.reduce((a, b) => a + b, 0) / n;
  const my = ys.reduce((a, b) => a + b, 0) / n;
  let num = 0;
  let den = 0;
  for (let i = 0; i < n; i++) {
    num += (xs[i] - mx) * (ys[i] - my);
    den += (xs[i] - mx) ** 2;
  }
  return den ? num / den : 0;
}

export function removeHome(home) {
  fs.rmSync(home, { recursive: true, force: true });
}
