// Answering permission prompts from the village, end to end, the same way in
// the desktop window and in a browser: a live session (a transcript and a
// fake agent), the real `tinkerholt hook` fed Claude Code's events, and the
// front end's buttons as the test reaches them.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startAgent } from './features-support.mjs';

export const ALLOW = '{"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}}';
export const DENY =
  '{"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"The user denied this in Tinkerholt."}}}';

// A private runtime folder, as the session's login would give it: the
// answers socket goes in it.
export function runtimeDir(home) {
  const dir = path.join(home, 'run');
  fs.mkdirSync(dir, { mode: 0o700 });
  return dir;
}

// A working session: its transcript ends in a Bash call and its agent runs.
// Returns what the hooks need to speak for it.
export async function workingSession(t, home, name) {
  const id = `answers-${name}-${process.pid}-${Date.now()}`;
  const cwd = path.join(home, name);
  fs.mkdirSync(cwd, { recursive: true });
  const dir = path.join(home, '.claude', 'projects', cwd.replace(/[^A-Za-z0-9]/g, '-'));
  fs.mkdirSync(dir, { recursive: true });
  const transcript = path.join(dir, `${id}.jsonl`);
  const record = {
    type: 'assistant',
    sessionId: id,
    cwd,
    timestamp: new Date().toISOString(),
    message: { role: 'assistant', content: [{ type: 'tool_use', id: 'toolu_1', name: 'Bash', input: { command: 'make' } }] },
  };
  fs.writeFileSync(transcript, JSON.stringify(record) + '\n');
  const agent = await startAgent(['--session-id', id], { cwd, env: { PATH: process.env.PATH } });
  t.after(() => agent.stop());
  return { id, cwd, transcript };
}

// `tinkerholt hook` as Claude Code runs it, in the background: `done`
// resolves with its exit status, its output and when the output came
// (`outAt`, wall clock) once it ends.
export function runHook(bin, env, event, args = []) {
  const start = Date.now();
  const proc = spawn(bin, ['hook', ...args], { env: { PATH: process.env.PATH, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  let outAt = null;
  proc.stdout.on('data', (d) => {
    outAt ??= Date.now();
    out += d;
  });
  proc.stderr.on('data', (d) => (err += d));
  proc.stdin.end(JSON.stringify(event));
  const done = new Promise((resolve) =>
    proc.on('close', (code) => resolve({ code, out, err, outAt, ms: Date.now() - start })),
  );
  return { done };
}

export function promptEvent(s, command) {
  return {
    session_id: s.id,
    transcript_path: s.transcript,
    cwd: s.cwd,
    permission_mode: 'default',
    hook_event_name: 'PermissionRequest',
    tool_name: 'Bash',
    tool_input: { command, description: 'Run it' },
  };
}

export function toolDoneEvent(s) {
  return {
    session_id: s.id,
    transcript_path: s.transcript,
    cwd: s.cwd,
    hook_event_name: 'PostToolUse',
    tool_name: 'Bash',
    tool_input: {},
    tool_response: {},
  };
}

async function until(what, probe, ok, timeout = 20000) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await probe();
    if (ok(last)) return last;
    if (Date.now() > end) throw new Error(`never got there: ${what}; last ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The page's side of a front end: `askText(id)` is the open prompt a card
// shows ("" when none), `click(id, decision)` presses its button.
//
// Allow, then Deny, each deciding its hook exactly; then a prompt the
// session moves past (its tool ran) is released with no output and leaves
// the card. Returns the sessions' events as they were sent, for more steps.
export async function answerInTurn({ bin, env, session: s, front }) {
  const shows = (command) => until(`the card asks ${command}`, () => front.askText(s.id), (t) => t === command);
  const gone = () => until('the buttons leave the card', () => front.askText(s.id), (t) => t === '');
  const hookSays = async (hook) => {
    const r = await hook.done;
    assert.equal(r.code, 0);
    assert.equal(r.err, '');
    return r.out;
  };
  const args = ['--timeout=60'];
  const toolRan = () => runHook(bin, env, toolDoneEvent(s)).done;

  const first = runHook(bin, env, promptEvent(s, 'make deploy'), args);
  await shows('make deploy');
  await front.click(s.id, 'allow');
  assert.equal(await hookSays(first), ALLOW);
  await toolRan();
  await gone();

  const second = runHook(bin, env, promptEvent(s, 'rm -rf dist'), args);
  await shows('rm -rf dist');
  await front.click(s.id, 'deny');
  assert.equal(await hookSays(second), DENY);
  await toolRan();
  await gone();

  // Answered in the terminal instead: the tool ran.
  const third = runHook(bin, env, promptEvent(s, 'make test'), args);
  await shows('make test');
  await toolRan();
  assert.equal(await hookSays(third), '');
  await gone();
}

// The answers recorded in the event log below `home`, oldest first.
export function recordedAnswers(home) {
  const log = path.join(home, '.local', 'state', 'tinkerholt', 'events.jsonl');
  return fs
    .readFileSync(log, 'utf8')
    .split('\n')
    .filter((l) => l.includes('"answer"'))
    .map((l) => JSON.parse(l))
    .map(({ answer, tool, from }) => ({ answer, tool, from }));
}

export { until };
