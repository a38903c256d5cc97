// Permission prompts answered from the desktop app: the buttons on the card,
// the notification's actions, a prompt the session moves past, and Quit
// releasing a hook that still waits.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { APP, startXvfb, startDesktop } from './support/app.mjs';
import { ask, quitApp } from './features-support.mjs';
import {
  ALLOW,
  answerInTurn,
  promptEvent,
  recordedAnswers,
  runHook,
  runtimeDir,
  toolDoneEvent,
  until,
  workingSession,
} from './answers-support.mjs';

let xvfb;
before(async () => (xvfb = await startXvfb()));
after(() => xvfb?.stop());

test('Allow and Deny on the card and in the notification decide the prompt; Quit lets go', async (t) => {
  const { desk, app } = await startDesktop(t, { display: xvfb.display, page: null, deferStart: true });
  const run = runtimeDir(app.home);
  app.options.env = {
    LC_ALL: 'en_US.UTF-8',
    XDG_RUNTIME_DIR: run,
    TINKERHOLT_USAGE_ORIGIN: 'http://127.0.0.1:9',
    TINKERHOLT_WEBSITE_ORIGIN: 'http://127.0.0.1:9',
    TINKERHOLT_USAGE_CACHE: path.join(app.home, 'usage-cache.json'),
  };
  t.after(() => quitApp(app));
  const s = await workingSession(t, app.home, 'forge');
  app.start();
  await desk.waitFor((r) => 'registered' in r);
  const env = { HOME: app.home, XDG_RUNTIME_DIR: run };
  const front = {
    askText: (id) =>
      ask(app, `(() => { const b = document.querySelector('[data-id="${id}"] .answer'); return b && !b.hidden ? b.querySelector('.ask').textContent : ''; })()`),
    click: (id, decision) => ask(app, `document.querySelector('[data-id="${id}"] [data-answer="${decision}"]').click()`),
  };
  await until('the card', () => ask(app, `!!document.querySelector('[data-id="${s.id}"]')`), Boolean);

  await answerInTurn({ bin: APP, env, session: s, front });

  // From the notification: it carries Allow and Deny beside Show.
  const from = desk.reports.length;
  const hook = runHook(APP, env, promptEvent(s, 'make release'), ['--timeout=60']);
  const note = await desk.waitFor((r) => r.notify && r.actions?.includes('allow'), { from, timeout: 20000 });
  assert.equal(note.notify.body, 'forge wants to run Bash');
  assert.deepEqual(note.actions.filter((_, i) => i % 2 === 1), ['Open', 'Show', 'Allow', 'Deny']);
  await desk.ask(`invoke ${note.id} allow`, (r) => r.invoked);
  const r = await hook.done;
  assert.deepEqual([r.code, r.out, r.err], [0, ALLOW, '']);
  await runHook(APP, env, toolDoneEvent(s)).done;

  assert.deepEqual(recordedAnswers(app.home), [
    { answer: 'allow', tool: 'Bash', from: 'window' },
    { answer: 'deny', tool: 'Bash', from: 'window' },
    { answer: 'allow', tool: 'Bash', from: 'notification' },
  ]);
  assert.ok(!app.lines.some((l) => l.startsWith('command focus_session')), 'no click focused a terminal');

  // Quitting lets a waiting hook go at once, with nothing said.
  const waiting = runHook(APP, env, promptEvent(s, 'make clean'), ['--timeout=60']);
  await until('the last prompt', () => front.askText(s.id), (text) => text === 'make clean');
  app.send('quit');
  const last = await waiting.done;
  assert.deepEqual([last.code, last.out, last.err], [0, '', '']);
  assert.ok(last.ms < 10000, `released in ${last.ms} ms`);
  assert.equal(await app.exited, 0);
});
