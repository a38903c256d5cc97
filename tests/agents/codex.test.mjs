// The real Codex CLI (its terminal UI, in a tmux server of the tests' own, in
// a temporary home) against a scripted Responses API, and the real
// Tinkerholt's `status` reading the same home: a plain answer, a command
// that runs, the user's interrupt, the title and the context.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { ROOT, Tmux, sleep, tempDir, tinkerholt } from './support.mjs';
import { startResponses } from './responses-model.mjs';

const CODEX = path.join(ROOT, 'node_modules/.bin/codex');

// The script: a prompt that asks to run something gets a long command; the
// command's output, or any other prompt, a short answer.
function script({ lastUser, outputs }) {
  if (outputs.length === 0 && /run the build/.test(lastUser)) return { call: { cmd: 'sleep 30' } };
  return { text: 'Hello from the scripted model.', usage: { input_tokens: 12000 } };
}

// The processes started from `home` (the UI's daemon outlives it), by pid.
function stopAll(home) {
  const ps = execFileSync('ps', ['-eo', 'pid=,args='], { encoding: 'utf8' });
  for (const line of ps.split('\n')) {
    const [pid, ...args] = line.trim().split(/\s+/);
    if (args.join(' ').includes(home) && Number(pid) !== process.pid) {
      try {
        process.kill(Number(pid), 'SIGKILL');
      } catch {
        // gone already
      }
    }
  }
}

// Codex in a home of its own; `body` adds the rows, given the helpers.
function inTheLoop(title, body) {
describe(title, () => {
  let model;
  let tmux;
  let home;
  let cwd;
  let tmp;
  const pane = () => tmux.run('capture-pane', '-p', '-t', 'codex');

  async function until(what, test, timeout = 45000) {
    const end = Date.now() + timeout;
    for (;;) {
      const fleet = JSON.parse(tinkerholt(home, ['status', '--json'])).filter((s) => s.agent === 'codex');
      if (test(fleet)) return fleet;
      if (Date.now() > end) throw new Error(`never ${what}: ${JSON.stringify(fleet)}\n${pane()}`);
      await sleep(250);
    }
  }

  async function waitPane(re, timeout = 30000) {
    const end = Date.now() + timeout;
    while (!re.test(pane())) {
      if (Date.now() > end) throw new Error(`the terminal never showed ${re}:\n${pane()}`);
      await sleep(100);
    }
  }

  // Types a prompt and sends it, again if the first Enter came too early.
  async function prompt(text) {
    tmux.run('send-keys', '-t', 'codex', '-l', text);
    const end = Date.now() + 20000;
    while (!pane().includes(text) && Date.now() < end) await sleep(100);
    await submit(text);
  }

  // Presses Enter until the composer no longer holds `text`.
  async function submit(text) {
    for (let i = 0; i < 12; ++i) {
      const screen = pane();
      // Sent once the composer no longer holds it.
      if (!(screen.split('\n').filter((l) => l.startsWith('›')).at(-1) ?? '').includes(text)) return;
      tmux.run('send-keys', '-t', 'codex', 'Enter');
      await sleep(1500);
    }
  }

  before(async () => {
    model = await startResponses(script);
    home = tempDir('th-codex-');
    cwd = path.join(home, 'shop');
    fs.mkdirSync(cwd);
    // Codex's sandbox helper needs a temporary folder outside /tmp when its
    // home is under it.
    tmp = fs.mkdtempSync('/var/tmp/th-codex-tmp-');
    fs.mkdirSync(path.join(home, '.codex'));
    fs.writeFileSync(
      path.join(home, '.codex', 'config.toml'),
      [
        'model = "gpt-5.1-codex"',
        'model_provider = "scripted"',
        'approval_policy = "on-request"',
        '[model_providers.scripted]',
        'name = "scripted"',
        `base_url = "http://127.0.0.1:${model.port}/v1"`,
        'wire_api = "responses"',
        'env_key = "SCRIPTED_KEY"',
        `[projects."${cwd}"]`,
        'trust_level = "trusted"',
        '',
      ].join('\n'),
    );
    tmux = new Tmux(`th-codex-${process.pid}`);
    const env = {
      PATH: process.env.PATH,
      HOME: home,
      TERM: 'xterm-256color',
      LANG: 'C.UTF-8',
      TMPDIR: tmp,
      SCRIPTED_KEY: 'k',
    };
    const assignments = Object.entries(env).flatMap(([k, v]) => ['-e', `${k}=${v}`]);
    tmux.run('new-session', '-d', '-s', 'codex', '-x', '150', '-y', '45', '-c', cwd, ...assignments, '--', CODEX);
    const end = Date.now() + 60000;
    while (!/Ask Codex to do anything|›/.test(pane())) {
      if (Date.now() > end) throw new Error(`Codex never showed its prompt:\n${pane()}`);
      await sleep(200);
    }
  });

  after(async () => {
    tmux?.kill();
    if (home) stopAll(home);
    await model?.close();
    if (home) fs.rmSync(home, { recursive: true, force: true });
    if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
  });

  body({
    get cwd() {
      return cwd;
    },
    tmux: () => tmux,
    pane,
    until,
    prompt,
    waitPane,
    status: () => tinkerholt(home, ['status']),
  });
});
}

inTheLoop('Codex in the loop', (c) => {
  it('answers, runs a command, is interrupted, with its title and context', { timeout: 180_000 }, async () => {
    await c.prompt('Say hello');
    let [s] = await c.until('your turn after the answer', (f) => f.length === 1 && f[0].state === 'waiting' && f[0].context_tokens > 0);
    assert.equal(s.title, 'Say hello');
    assert.equal(s.project, 'shop');
    assert.equal(s.context_tokens, 12000);
    assert.ok(s.context_limit > 100000, `context limit ${s.context_limit}`);
    assert.match(c.status(), /waiting\s+Codex\s+shop\s+Say hello/);

    // A command under way is working, with the command shown, however long.
    await c.prompt('Now run the build');
    [s] = await c.until('working on the command', (f) => f[0]?.state === 'working');
    assert.equal(s.tool, 'sleep 30');
    assert.equal(s.title, 'Say hello', 'the first prompt stays the title');

    // Interrupted: the user's turn again.
    c.tmux().run('send-keys', '-t', 'codex', 'Escape');
    await c.until('your turn after the interrupt', (f) => f[0]?.state === 'waiting');
  });

});
