// Runs the desktop app under a private Xvfb and a private session bus, with
// the test control channel on: lines written to its standard input drive it,
// "hook: ..." lines on its standard output report what happened.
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
export async function startXvfb() {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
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

export class App {
  // Starts at once unless `deferStart`; then call start() when the home
  // folder is ready.
  constructor({ display, env = {}, page = FIXTURE_PAGE, deferStart = false }) {
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), 'th-desktop-'));
    this.lines = [];
    this.waiters = [];
    this.options = { display, env, page };
    this.exited = new Promise((resolve) => (this.resolveExit = resolve));
    if (!deferStart) this.start();
  }

  start() {
    const { display, env, page } = this.options;
    this.proc = spawn('dbus-run-session', ['--', APP], {
      env: {
        PATH: process.env.PATH,
        HOME: this.home,
        DISPLAY: display,
        NO_AT_BRIDGE: '1',
        TINKERHOLT_TEST_HOOK: '1',
        ...(page ? { TINKERHOLT_PAGE_DIR: page } : {}),
        ...env,
      },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.stderr = '';
    this.proc.stderr.on('data', (d) => (this.stderr += d));
    let partial = '';
    this.proc.stdout.on('data', (d) => {
      partial += d;
      let nl;
      while ((nl = partial.indexOf('\n')) >= 0) {
        const line = partial.slice(0, nl);
        partial = partial.slice(nl + 1);
        if (!line.startsWith('hook: ')) continue;
        this.lines.push(line.slice(6));
        this.wake();
      }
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
    if (this.proc && this.proc.exitCode === null) {
      this.proc.kill();
      await this.exited;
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
