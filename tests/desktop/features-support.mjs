// Helpers for driving the real app's own page: ask it questions, wait for
// it to get somewhere, and stand up the small outside world a feature needs
// (a tmux server, a fake agent, a local web server).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { App, ROOT } from './support/app.mjs';

export const FAKE_CLAUDE = path.join(ROOT, 'build', 'fakes', 'claude', 'claude');

// Nothing listens here: services a test does not provide fail at once
// rather than reaching out to the real ones.
const NOWHERE = 'http://127.0.0.1:9';

// The app with its embedded page (no fixture laid over it). Not started yet,
// so the test can fill its home folder first. Its usage cache starts out
// missing, inside its own home.
export function realApp(display, env = {}) {
  const app = new App({ display, page: null, deferStart: true });
  app.options.env = {
    TINKERHOLT_USAGE_ORIGIN: NOWHERE,
    TINKERHOLT_WEBSITE_ORIGIN: NOWHERE,
    TINKERHOLT_USAGE_CACHE: path.join(app.home, 'usage-cache.json'),
    ...env,
  };
  return app;
}

// Ends the app the way a user does, through Quit: killing it instead would
// leave its private session bus (and the accessibility bus that started on
// it) running, holding the test's output pipes open.
export async function quitApp(app) {
  if (app.proc && app.proc.exitCode === null) {
    app.send('quit');
    await Promise.race([app.exited, new Promise((r) => setTimeout(r, 5000))]);
  }
  await app.stop();
}

let asked = 0;

// Evaluates `expr` in the page (awaiting it if it is a promise) and resolves
// with its value as JSON; a thrown error comes back as {error}.
export async function ask(app, expr) {
  const tag = `ask${++asked}`;
  const from = app.lines.length;
  app.send(
    `eval Promise.resolve().then(() => (${expr}))` +
      '.then((v) => JSON.stringify(v === undefined ? null : v), (e) => JSON.stringify({ error: String(e) }))' +
      `.then((t) => window.webkit.messageHandlers.tinkerholt.postMessage(JSON.stringify({ type: 'note', text: '${tag} ' + t })))`,
  );
  const line = await app.waitFor(new RegExp(`^note ${tag} `), { from, timeout: 20000 });
  return JSON.parse(line.slice(`note ${tag} `.length));
}

// Asks again and again until the answer satisfies `ok`; resolves with it.
export async function until(app, expr, ok = Boolean, { timeout = 20000, what = expr } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await ask(app, expr);
    if (ok(last)) return last;
    if (Date.now() > end) throw new Error(`page never got there: ${what}; last answer ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Switches the page (and with it the back end's texts) to English and waits
// until the back end has taken the language.
export async function useEnglish(app) {
  await ask(app, `document.querySelector('#lang-switch [data-lang="en"]').click()`);
  await ask(app, `bridge.invoke('set_lang', { lang: 'en' })`);
}

export function tempDir(prefix) {
  return fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
}

// A tmux server of its own: its socket lives under `socketDir`, it reads no
// configuration, and any tmux around the test run is ignored.
export class Tmux {
  constructor(socketDir) {
    this.env = { ...process.env, TMUX_TMPDIR: socketDir };
    delete this.env.TMUX;
    this.socketDir = socketDir;
  }

  run(...args) {
    const r = spawnSync('tmux', ['-f', '/dev/null', ...args], { env: this.env, encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`tmux ${args.join(' ')}: ${r.stderr || r.error}`);
    return r.stdout.trim();
  }

  // The value TMUX has inside this server's panes.
  get tmuxVar() {
    return `${path.join(this.socketDir, `tmux-${process.getuid()}`, 'default')},1,0`;
  }

  // Also works once the socket folder is gone: the server is ended by the
  // process id it reported when it started.
  stop() {
    spawnSync('tmux', ['-f', '/dev/null', 'kill-server'], { env: this.env });
    if (this.pid) {
      try {
        process.kill(this.pid);
      } catch {
        // Already ended by kill-server.
      }
    }
  }

  // Starts the server with one session; call this before anything else.
  start(...args) {
    this.run('new-session', '-d', ...args);
    this.pid = Number(this.run('display-message', '-p', '#{pid}'));
  }
}

// Starts the fake agent program and resolves once it has really become it
// (its command line is the agent's), so process listings see it.
export async function startAgent(argv, { cwd, env }) {
  const proc = spawn(FAKE_CLAUDE, argv, { cwd, env, stdio: 'ignore' });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  const want = [FAKE_CLAUDE, ...argv].join('\0');
  for (let i = 0; i < 500; ++i) {
    try {
      if (fs.readFileSync(`/proc/${proc.pid}/cmdline`, 'utf8').replace(/\0$/, '') === want) break;
    } catch {
      // Not there yet, or already gone; the loop decides.
    }
    if (proc.exitCode !== null) throw new Error(`fake agent exited with ${proc.exitCode}`);
    await new Promise((r) => setTimeout(r, 10));
  }
  return {
    pid: proc.pid,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill('SIGKILL');
        await exited;
      }
    },
  };
}

// One recent transcript line for `id`, in the folder Claude Code would use
// for `cwd`: the user's prompt, or with `role` 'assistant' a reply (the
// agent then waits for the user).
export function writeTranscript(home, id, cwd, content = 'hello', role = 'user') {
  const dir = path.join(home, '.claude', 'projects', cwd.replace(/[^A-Za-z0-9]/g, '-'));
  fs.mkdirSync(dir, { recursive: true });
  const line = {
    type: role,
    sessionId: id,
    cwd,
    timestamp: new Date().toISOString(),
    message: { role, content: role === 'user' ? content : [{ type: 'text', text: content }] },
  };
  fs.writeFileSync(path.join(dir, `${id}.jsonl`), JSON.stringify(line) + '\n');
}

// A web server on 127.0.0.1 whose answers the test can change as it goes:
// `routes[path]` is {status, body}; everything asked is kept in `requests`.
export async function startWebServer(routes = {}) {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push({ url: req.url, headers: req.headers });
    const r = routes[req.url.split('?')[0]];
    if (!r) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(r.status ?? 200, { 'content-type': 'application/json' });
    res.end(typeof r.body === 'string' ? r.body : JSON.stringify(r.body));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    routes,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
