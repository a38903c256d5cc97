// Runs the desktop app under a private Xvfb and a private session bus, with
// the test control channel on: lines written to its standard input drive it,
// "control: ..." lines on its standard output report what happened.
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, '../../..');
export const APP = path.join(ROOT, 'build', 'tinkerholt');
export const FIXTURE_PAGE = path.join(ROOT, 'backend', 'tests', 'fixtures', 'page');
export const run = promisify(execFile);

// A virtual screen of its own, so the test never draws on a real desktop and
// screenshots show only the app.
export async function startXvfb({ screen = '1280x800x24' } = {}) {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    proc.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    proc.on('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  return { display, stop: () => proc.kill() };
}

// A private session bus; `address` goes to the app as DBUS_SESSION_BUS_ADDRESS.
export async function startBus() {
  const proc = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const address = await new Promise((resolve, reject) => {
    let text = '';
    proc.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
    proc.on('exit', (code) => reject(new Error(`dbus-daemon exited with ${code}`)));
  });
  // Services the bus starts (the accessibility bus among them) inherit its
  // standard output and may outlive it: let go of the pipe once the address
  // is read, or this test process would wait for them forever.
  proc.stdout.destroy();
  return { address, stop: () => proc.kill() };
}

// The fake tray host and notification service of fake_desktop.py on `address`.
// `reports` collects its JSON lines; `waitFor(pred)` resolves with the first
// one that matches; `ask(line, pred)` sends a command and waits for its answer.
export async function startFakeDesktop(address, { watcher = true, notifications = true } = {}) {
  const args = [path.join(here, 'fake_desktop.py'), address];
  if (watcher) args.push('--watcher');
  if (notifications) args.push('--notifications');
  // Debian's own interpreter, where python3-gi lives.
  const proc = spawn('/usr/bin/python3', args, { stdio: ['pipe', 'pipe', 'pipe'] });
  const desk = { reports: [], waiters: [], stderr: '' };
  proc.stderr.on('data', (d) => (desk.stderr += d));
  let partial = '';
  proc.stdout.on('data', (d) => {
    partial += d;
    let nl;
    while ((nl = partial.indexOf('\n')) >= 0) {
      desk.reports.push(JSON.parse(partial.slice(0, nl)));
      partial = partial.slice(nl + 1);
      for (const w of [...desk.waiters]) w();
    }
  });
  desk.waitFor = (pred, { from = 0, timeout = 30000 } = {}) =>
    new Promise((resolve, reject) => {
      const check = () => {
        const hit = desk.reports.slice(from).find(pred);
        if (hit) {
          done();
          resolve(hit);
        }
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`fake desktop: nothing matched; got ${JSON.stringify(desk.reports)}\n${desk.stderr}`));
      }, timeout);
      const done = () => {
        clearTimeout(timer);
        desk.waiters = desk.waiters.filter((w) => w !== check);
      };
      desk.waiters.push(check);
      check();
    });
  desk.ask = (line, pred) => {
    const from = desk.reports.length;
    proc.stdin.write(`${line}\n`);
    return desk.waitFor((r) => pred(r) || 'error' in r, { from });
  };
  desk.stop = () => proc.kill();
  await desk.waitFor((r) => r.ready);
  return desk;
}

// A private session bus, the fake tray host and notification service on it
// (`desktop`: its options, or null for none) and an app on that bus (the
// rest: App's options); all of them stop when the test `t` ends.
export async function startDesktop(t, { desktop = {}, ...options }) {
  const bus = await startBus();
  t.after(() => bus.stop());
  let desk = null;
  if (desktop) {
    desk = await startFakeDesktop(bus.address, desktop);
    t.after(() => desk.stop());
  }
  const app = new App({ ...options, bus: bus.address });
  t.after(() => app.stop());
  return { bus, desk, app };
}

// Calls `fn` with each "control: ..." line the app writes to `stream`, without
// the prefix; other output is passed over.
export function onControlLines(stream, fn) {
  let partial = '';
  stream.on('data', (d) => {
    partial += d;
    let nl;
    while ((nl = partial.indexOf('\n')) >= 0) {
      const line = partial.slice(0, nl);
      partial = partial.slice(nl + 1);
      if (line.startsWith('control: ')) fn(line.slice(9));
    }
  });
}

export class App {
  // Starts at once unless `deferStart`; then call start() when the home
  // folder is ready. `bus`: absent for a throwaway bus of its own, an address
  // to join that bus, or null for no bus at all.
  constructor({ display, env = {}, page = FIXTURE_PAGE, deferStart = false, bus }) {
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), 'th-desktop-'));
    this.lines = [];
    this.waiters = [];
    this.options = { display, env, page, bus };
    this.exited = new Promise((resolve) => (this.resolveExit = resolve));
    if (!deferStart) this.start();
  }

  start() {
    const { display, env, page, bus } = this.options;
    const [cmd, args] = bus === undefined ? ['dbus-run-session', ['--', APP]] : [APP, []];
    this.proc = spawn(cmd, args, {
      env: {
        PATH: process.env.PATH,
        HOME: this.home,
        DISPLAY: display,
        // No bus: an address nothing listens on (an unset one would let
        // GLib start a bus of its own through X11).
        ...(bus !== undefined
          ? { DBUS_SESSION_BUS_ADDRESS: bus ?? `unix:path=${path.join(this.home, 'no-bus')}` }
          : {}),
        NO_AT_BRIDGE: '1',
        TINKERHOLT_TEST_CONTROL: '1',
        ...(page ? { TINKERHOLT_PAGE_DIR: page } : {}),
        ...env,
      },
      stdio: ['pipe', 'pipe', 'pipe'],
      // Its own process group, so stop() can end the app together with the
      // session bus and accessibility helpers started for it.
      detached: true,
    });
    this.stderr = '';
    this.proc.stderr.on('data', (d) => (this.stderr += d));
    onControlLines(this.proc.stdout, (line) => {
      this.lines.push(line);
      this.wake();
    });
    this.proc.on('exit', (code) => {
      this.resolveExit(code);
      this.wake();
    });
  }

  wake() {
    for (const w of [...this.waiters]) w();
  }

  send(line) {
    this.proc.stdin.write(`${line}\n`);
  }

  // Resolves with the first report (from index `from` on) that matches.
  waitFor(match, { from = 0, timeout = 60000 } = {}) {
    const test = typeof match === 'string' ? (l) => l === match : (l) => match.test(l);
    return new Promise((resolve, reject) => {
      const check = () => {
        const i = this.lines.findIndex((l, idx) => idx >= from && test(l));
        if (i >= 0) {
          done();
          resolve(this.lines[i]);
        }
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`no report matching ${match}; got:\n${this.lines.join('\n')}\n${this.stderr}`));
      }, timeout);
      const done = () => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== check);
      };
      this.waiters.push(check);
      check();
    });
  }

  // The window and tray as the app sees them now.
  async state() {
    const from = this.lines.length;
    this.send('state');
    const line = await this.waitFor(/^state /, { from });
    return JSON.parse(line.slice(6));
  }

  async stop() {
    if (this.proc) {
      const group = -this.proc.pid;
      const signal = (sig) => {
        try {
          process.kill(group, sig);
        } catch {
          // The group is gone already.
        }
      };
      if (this.proc.exitCode === null && this.proc.signalCode === null) {
        signal('SIGTERM');
        const ended = await Promise.race([
          this.exited.then(() => true),
          new Promise((resolve) => setTimeout(() => resolve(false), 5000)),
        ]);
        if (!ended) signal('SIGKILL');
        await this.exited;
      }
      // Whatever it left behind (a bus daemon holding our pipes open) goes too.
      signal('SIGKILL');
    }
    fs.rmSync(this.home, { recursive: true, force: true });
  }
}

// The colour of one pixel of the whole screen, as "r,g,b".
export async function pixelAt(display, x, y, shotPath) {
  await run('import', ['-display', display, '-window', 'root', shotPath]);
  const { stdout } = await run('convert', [shotPath, '-format', `%[fx:int(255*p{${x},${y}}.r)],%[fx:int(255*p{${x},${y}}.g)],%[fx:int(255*p{${x},${y}}.b)]`, 'info:']);
  return stdout.trim();
}

// A private bus with a fake tray host on it, both ended after test `t`: with
// a tray, closing the window hides it (without one it only minimises).
export async function trayBus(t) {
  const bus = await startBus();
  t.after(() => bus.stop());
  const desk = await startFakeDesktop(bus.address, { notifications: false });
  t.after(() => desk.stop());
  return bus.address;
}
