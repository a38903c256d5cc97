// The real Claude Code, run interactively in a tmux server of the tests' own,
// in a temporary home, against the scripted model (model.mjs); and the real
// Tinkerholt reading the same home.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { BIN } from '../web/support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, '../..');
export const CLAUDE_VERSION = JSON.parse(
  fs.readFileSync(path.join(ROOT, 'node_modules/@anthropic-ai/claude-code/package.json'), 'utf8'),
).version;

// The CLI's own binary. npm's postinstall puts the native program in place
// of the package's placeholder; where that did not run, the platform
// package holds it.
export function claudeBin() {
  const wrapper = path.join(ROOT, 'node_modules/.bin/claude');
  if (fs.statSync(wrapper).size > 1 << 20) return wrapper;
  const arch = { x64: 'x64', arm64: 'arm64' }[process.arch];
  return path.join(ROOT, `node_modules/@anthropic-ai/claude-code-linux-${arch}/claude`);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function tempDir(prefix) {
  return fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
}

// An API key the CLI accepts without asking: it keeps the last 20
// characters of each key the user approved.
export function apiKey(row) {
  return `sk-ant-api03-${row.replace(/[^A-Za-z0-9]/g, '')}-${'x'.repeat(40)}`;
}

// A home in which Claude Code starts straight into its prompt: onboarding
// done, the folders trusted, the keys approved, nothing to announce, and
// permission prompts asked (the default mode asks for nothing any more).
export function agentHome(home, { folders = [], keys = [], settings = {} } = {}) {
  fs.mkdirSync(path.join(home, '.claude'), { recursive: true });
  const projects = Object.fromEntries(folders.map((f) => [f, { hasTrustDialogAccepted: true }]));
  fs.writeFileSync(
    path.join(home, '.claude.json'),
    JSON.stringify({
      hasCompletedOnboarding: true,
      lastOnboardingVersion: CLAUDE_VERSION,
      theme: 'dark',
      hasSeenAutoDefaultNotice: true,
      hasSeenAutoDefaultNudge: true,
      customApiKeyResponses: { approved: keys.map((k) => k.slice(-20)), rejected: [] },
      projects,
    }),
  );
  fs.writeFileSync(
    path.join(home, '.claude', 'settings.json'),
    JSON.stringify({ permissions: { defaultMode: 'default' }, ...settings }, null, 2),
  );
  return home;
}

// A tmux server of our own: `-L NAME` keeps it apart from the user's, and
// it starts with almost no environment, so its panes get only what a row
// gives them (and tmux's own TMUX and TMUX_PANE).
export class Tmux {
  constructor(name) {
    this.name = name;
  }
  run(...args) {
    return execFileSync('tmux', ['-L', this.name, '-f', '/dev/null', ...args], {
      encoding: 'utf8',
      env: { PATH: process.env.PATH, LANG: 'C.UTF-8' },
    });
  }
  kill() {
    try {
      this.run('kill-server');
    } catch {
      // already gone
    }
    // A server that ended leaves its socket behind.
    const dir = path.join(process.env.TMUX_TMPDIR || '/tmp', `tmux-${process.getuid()}`);
    fs.rmSync(path.join(dir, this.name), { force: true });
  }
}

// Starts `claude` in a new tmux session `name` of `tmux` (or, with `split`,
// in a new pane beside that session's), in `cwd`, for `home`, talking to
// `model` with `key`. Resolves once its prompt is drawn.
export async function startClaude({ tmux, name, home, cwd, key, model, args = [], env = {}, split }) {
  const vars = {
    PATH: process.env.PATH,
    HOME: home,
    TERM: 'xterm-256color',
    LANG: 'C.UTF-8',
    ANTHROPIC_BASE_URL: model.url,
    ANTHROPIC_API_KEY: key,
    DISABLE_TELEMETRY: '1',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    DISABLE_AUTOUPDATER: '1',
    CLAUDE_CODE_TMPDIR: path.join(home, 'tmp'),
    XDG_RUNTIME_DIR: path.join(home, 'run'),
    ...env,
  };
  fs.mkdirSync(vars.CLAUDE_CODE_TMPDIR, { recursive: true });
  fs.mkdirSync(vars.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  const assignments = Object.entries(vars).flatMap(([k, v]) => ['-e', `${k}=${v}`]);
  // The pane's process is the agent itself.
  const command = [...assignments, '--', claudeBin(), ...args];
  const [pane, pid] = (
    split
      ? tmux.run('split-window', '-d', '-P', '-F', '#{pane_id} #{pane_pid}', '-t', `${split}:`, '-c', cwd, ...command)
      : tmux.run('new-session', '-d', '-P', '-F', '#{pane_id} #{pane_pid}', '-s', name, '-x', '150', '-y', '45', '-c', cwd, ...command)
  )
    .trim()
    .split(' ');
  const agent = new Agent(tmux, split ? null : name, pane, Number(pid), home, cwd);
  await agent.waitScreen(/❯/, 60000);
  return agent;
}

export class Agent {
  constructor(tmux, name, pane, pid, home, cwd) {
    Object.assign(this, { tmux, name, pane, pid, home, cwd });
  }
  screen() {
    try {
      return this.tmux.run('capture-pane', '-p', '-t', this.pane);
    } catch {
      return '';
    }
  }
  // Types `text` and presses Enter.
  async prompt(text) {
    this.tmux.run('send-keys', '-t', this.pane, '-l', text);
    await sleep(150);
    this.tmux.run('send-keys', '-t', this.pane, 'Enter');
  }
  keys(...keys) {
    this.tmux.run('send-keys', '-t', this.pane, ...keys);
  }
  async waitGone(re, timeout = 60000) {
    const end = Date.now() + timeout;
    while (re.test(this.screen())) {
      if (Date.now() > end) throw new Error(`the terminal still shows ${re}:\n${this.screen()}`);
      await sleep(100);
    }
  }
  async waitScreen(re, timeout = 60000) {
    const end = Date.now() + timeout;
    for (;;) {
      const s = this.screen();
      if (re.test(s)) return s;
      if (Date.now() > end) throw new Error(`the terminal never showed ${re}:\n${s}`);
      await sleep(100);
    }
  }
  // Claude Code's own record of this process, if it keeps one.
  registry() {
    try {
      return JSON.parse(fs.readFileSync(path.join(this.home, '.claude', 'sessions', `${this.pid}.json`), 'utf8'));
    } catch {
      return null;
    }
  }
  transcripts() {
    const dir = path.join(this.home, '.claude', 'projects', this.cwd.replace(/[^A-Za-z0-9]/g, '-'));
    try {
      return fs.readdirSync(dir).filter((f) => f.endsWith('.jsonl')).map((f) => path.join(dir, f));
    } catch {
      return [];
    }
  }
  alive() {
    try {
      process.kill(this.pid, 0);
      return true;
    } catch {
      return false;
    }
  }
  async stop() {
    try {
      this.tmux.run('kill-pane', '-t', this.pane);
    } catch {
      // gone already
    }
    for (let i = 0; i < 50 && this.alive(); ++i) await sleep(100);
  }
}

// Runs `tinkerholt ARGS` for `home` and returns its standard output.
export function tinkerholt(home, args) {
  return execFileSync(BIN, args, {
    env: { PATH: process.env.PATH, HOME: home, XDG_RUNTIME_DIR: path.join(home, 'run') },
    encoding: 'utf8',
  });
}
