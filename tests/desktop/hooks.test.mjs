// Claude Code's hook events reaching the running app: the real `tinkerholt
// hook` fed as Claude Code feeds it, a fake agent process, and the
// notification as the notification service receives it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import { APP, ROOT, startXvfb, startDesktop } from './support/app.mjs';

let xvfb;
before(async () => (xvfb = await startXvfb()));
after(() => xvfb?.stop());

const FAKE_CLAUDE = path.join(ROOT, 'build', 'fakes', 'claude', 'claude');

// One hook run, as Claude Code makes it: the event on standard input.
function hook(home, event) {
  const r = spawnSync(APP, ['hook'], {
    env: { PATH: process.env.PATH, HOME: home },
    input: JSON.stringify(event),
  });
  assert.equal(r.status, 0);
  assert.equal(`${r.stdout}${r.stderr}`, '', 'the hook prints nothing');
}

test('a permission prompt makes a working session wait at once, and notifies why', async (t) => {
  const { desk, app } = await startDesktop(t, { display: xvfb.display, env: { LC_ALL: 'en_US.UTF-8' }, deferStart: true });

  const id = `hooks-e2e-${process.pid}-${Date.now()}`;
  const cwd = path.join(app.home, 'forge');
  fs.mkdirSync(cwd);
  const dir = path.join(app.home, '.claude', 'projects', '-forge');
  fs.mkdirSync(dir, { recursive: true });
  // The agent has just been given a prompt: "thinking" by the transcript.
  const record = { type: 'user', sessionId: id, cwd, timestamp: new Date().toISOString(), message: { role: 'user', content: 'build it' } };
  fs.writeFileSync(path.join(dir, `${id}.jsonl`), JSON.stringify(record) + '\n');
  const agent = spawn(FAKE_CLAUDE, ['--session-id', id], { cwd, stdio: 'ignore' });
  t.after(() => agent.kill('SIGKILL'));

  app.start();
  await desk.waitFor((r) => 'registered' in r);
  await app.waitFor(new RegExp(`^note fleet-update .*"session_id":"${id}"[^}]*"state":"thinking"`));
  // The page's own refresh announces whatever waits when it runs: let it be done.
  await app.waitFor('note refresh null');

  const base = { session_id: id, transcript_path: path.join(dir, `${id}.jsonl`), cwd, permission_mode: 'default' };
  hook(app.home, { ...base, hook_event_name: 'PreToolUse', tool_name: 'Bash', tool_input: { command: 'make' }, tool_use_id: 't1' });
  hook(app.home, { ...base, hook_event_name: 'Notification', message: 'Claude needs your permission to use Bash', notification_type: 'permission_prompt' });

  const note = await desk.waitFor((r) => r.notify, { timeout: 10000 });
  assert.deepEqual(note.notify, { app: 'Tinkerholt', summary: '🔔 Your turn', body: 'forge wants to run Bash' });
  await app.waitFor(new RegExp(`^note fleet-update .*"session_id":"${id}"[^}]*"state":"waiting"[^}]*"waiting_for":"approval"`));

  // The tool ran: back to what the transcript says, without another notification.
  const from = app.lines.length;
  hook(app.home, { ...base, hook_event_name: 'PostToolUse', tool_name: 'Bash', tool_input: {}, tool_response: {} });
  await app.waitFor(new RegExp(`^note fleet-update .*"session_id":"${id}"[^}]*"state":"thinking"[^}]*"waiting_for":""`), { from });
  assert.equal(desk.reports.filter((r) => r.notify).length, 1);
  app.send('quit');
  assert.equal(await app.exited, 0);
});

test('the command line: hooks without an action, a subcommand\'s help', () => {
  const cli = (...args) => spawnSync(APP, args, { env: { PATH: process.env.PATH, HOME: '/nonexistent' }, encoding: 'utf8' });
  // How to give the action, and the status of a usage error.
  let r = cli('hooks');
  assert.equal(r.status, 2);
  assert.equal(r.stdout, '');
  assert.match(r.stderr, /^Install, remove or check the Claude Code hooks/);
  assert.match(r.stderr, /install, uninstall or status/);
  // Help for a subcommand is about the subcommand; only the program's own
  // help mentions the desktop app.
  for (const sub of ['hooks', 'status', 'serve']) {
    r = cli(sub, '--help');
    assert.equal(r.status, 0, sub);
    assert.doesNotMatch(r.stdout, /desktop app/, sub);
  }
  assert.match(cli('--help').stdout, /Without a command, starts the desktop app\.\n$/);
  assert.match(cli('serve', '--help').stdout, /--new-token/);
});
