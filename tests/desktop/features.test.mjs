// What a new user tries first, in the real app with its own page: click a
// villager to reach its terminal, read the usage bar, follow the update
// button, switch the music on and off.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { APP, startXvfb } from './support/app.mjs';
import {
  ask,
  quitApp,
  realApp,
  startAgent,
  startWebServer,
  tempDir,
  Tmux,
  until,
  useEnglish,
  writeTranscript,
} from './features-support.mjs';

let xvfb;
before(async () => {
  xvfb = await startXvfb();
});
after(() => xvfb?.stop());

const toastText = `document.getElementById('toast')?.dataset.show === '1' ? ` +
  `[document.getElementById('toast').textContent, document.getElementById('toast').dataset.ok] : null`;

test('a villager click switches tmux to its pane; an ended agent gets a clear error', async (t) => {
  const root = tempDir('th-focus-');
  const [sock, shop, lab] = ['sock', 'shop', 'lab'].map((d) => path.join(root, d));
  for (const d of [sock, shop, lab]) fs.mkdirSync(d);

  const tmux = new Tmux(sock);
  t.after(() => {
    tmux.stop();
    fs.rmSync(root, { recursive: true, force: true });
  });
  tmux.start('-s', 'th', '-x', '80', '-y', '24', '-c', shop, 'sleep', '600');
  tmux.run('new-window', '-d', '-t', 'th:', '-c', lab, 'sleep', '600');
  const where = () => tmux.run('display-message', '-p', '-t', 'th', '#{window_index}.#{pane_index}');
  assert.equal(where(), '0.0');

  // The agent runs in the second window's folder, started from a shell
  // inside this tmux server.
  const id = '2f6d0c4e-9a1b-4c7d-8e2f-5a6b7c8d9e0f';
  const agent = await startAgent(['--session-id', id], {
    cwd: lab,
    env: { PATH: process.env.PATH, TMUX: tmux.tmuxVar, PWD: lab },
  });
  t.after(() => agent.stop());

  // No LANG or LC_* reaches the app, as when a desktop session or a
  // service starts it; tmux must still be understood.
  const app = realApp(xvfb.display, { TMUX_TMPDIR: sock });
  t.after(() => quitApp(app));
  writeTranscript(app.home, id, lab);
  app.start();
  // Drawn, so the page's own script has wired its controls.
  await app.waitFor('painted');
  await useEnglish(app);

  const card = `document.querySelector('.desk-card[data-id="${id}"]')`;
  await until(app, `${card}?.dataset.state`, (s) => s && s !== 'dormant', { what: 'live card' });
  await ask(app, `${card}.click()`);
  // No tmux client is attached, so no terminal window shows the pane.
  assert.deepEqual(await until(app, toastText), [
    'Switched to the tmux pane; no window of the terminal was found',
    '1',
  ]);
  assert.equal(where(), '1.0');

  // The agent ends. Its villager stays (asleep ones are shown too), and a
  // click on it says why nothing happens.
  await ask(app, `document.getElementById('show-dormant').click()`);
  await agent.stop();
  tmux.run('select-window', '-t', 'th:0');
  await ask(app, `${card}.click()`);
  assert.deepEqual(
    await until(app, toastText, (v) => v && v[1] === '0'),
    ["Couldn't find the matching claude process (already exited?)", '0'],
  );
  assert.equal(where(), '0.0');
});

test('usage bar: the status line\'s figures without a request, kept when the service fails, token never logged', async (t) => {
  const server = await startWebServer({ '/api/oauth/usage': { status: 500, body: '{"error":"boom"}' } });
  t.after(() => server.close());
  // With the diagnostic lines, which must never hold the token.
  const app = realApp(xvfb.display, { TINKERHOLT_USAGE_ORIGIN: server.origin, TINKERHOLT_DEBUG: '1' });
  t.after(() => quitApp(app));
  const creds = path.join(app.home, '.claude', '.credentials.json');
  fs.mkdirSync(path.dirname(creds), { recursive: true });
  fs.writeFileSync(creds, JSON.stringify({ claudeAiOauth: { accessToken: 't0k' } }), { mode: 0o600 });
  // Claude Code's status line has just handed over the rate limits.
  const resets = Math.floor(Date.now() / 1000) + 3600;
  const told = spawnSync(APP, ['statusline'], {
    env: { PATH: process.env.PATH, HOME: app.home },
    input: JSON.stringify({
      session_id: 's-1',
      workspace: { current_dir: '/w/webapp' },
      rate_limits: {
        five_hour: { used_percentage: 81, resets_at: resets },
        seven_day: { used_percentage: 40.4, resets_at: resets },
      },
    }),
    encoding: 'utf8',
  });
  assert.equal(told.stdout, 'webapp · 5h 81% used\n');
  app.start();
  await app.waitFor('painted');
  await useEnglish(app);

  const bar = `[...document.querySelectorAll('#usagebar .ub-pct')].map((n) => n.textContent)` +
    `.concat([...document.querySelectorAll('#usagebar .ub-stale')].map((n) => n.textContent))`;
  assert.deepEqual(await until(app, bar, (v) => v.length === 2), ['19% left', '60% left']);
  assert.equal(server.requests.length, 0, 'the status line\'s figures need no request');

  // The status line goes quiet and the service fails: the bar keeps the last
  // values, marked as old.
  fs.rmSync(path.join(app.home, '.local', 'state', 'tinkerholt', 'statusline.json'));
  await ask(app, `document.getElementById('usagebar').click()`);
  assert.deepEqual(await until(app, bar, (v) => v.length === 3), ['19% left', '60% left', '· 1m old']);
  assert.equal(server.requests.at(-1).headers.authorization, 'Bearer t0k');
  assert.match(app.stderr, /usage HTTP 500/);
  assert.doesNotMatch(app.stderr, /t0k/);
});

test('the update button names the new version and opens its page in the browser', async (t) => {
  const server = await startWebServer();
  t.after(() => server.close());
  const url = `${server.origin}/dl`;
  server.routes['/latest.json'] = { body: { version: '0.2.0', url } };

  // An opener that records what it was asked to open.
  const bin = tempDir('th-bin-');
  t.after(() => fs.rmSync(bin, { recursive: true, force: true }));
  const opened = path.join(bin, 'opened.txt');
  fs.writeFileSync(path.join(bin, 'xdg-open'),
    `#!/bin/sh\nfor a in "$@"; do printf '[%s]\\n' "$a"; done >> '${opened}'\n`, { mode: 0o755 });

  const app = realApp(xvfb.display, {
    TINKERHOLT_WEBSITE_ORIGIN: server.origin,
    PATH: `${bin}:${process.env.PATH}`,
  });
  t.after(() => quitApp(app));
  app.start();
  await app.waitFor('painted');

  const shown = `(() => { const b = document.getElementById('update-btn'); ` +
    `return b.hidden ? null : document.getElementById('update-ver').textContent; })()`;
  assert.equal(await until(app, shown), 'v0.2.0');
  await ask(app, `document.getElementById('update-btn').click()`);
  for (let i = 0; i < 200 && !fs.existsSync(opened); ++i) await new Promise((r) => setTimeout(r, 50));
  // Give a second call, if any, the chance to show up.
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(fs.readFileSync(opened, 'utf8'), `[${url}]\n`);
});

test('the music button plays the village tune and stops it', async (t) => {
  const app = realApp(xvfb.display);
  t.after(() => quitApp(app));
  app.start();
  await app.waitFor('painted');

  const look = `[document.getElementById('bgm-toggle').getAttribute('aria-pressed'), ` +
    `document.body.dataset.party, document.getElementById('bgm-time').textContent, ` +
    `document.getElementById('bgm').hasAttribute('data-loading'), document.getElementById('toast')?.textContent]`;
  await ask(app, `document.getElementById('bgm-toggle').click()`);
  // Playing with the track's length shown, or given up with the reason.
  const settled = (v) => / \/ 2:12$/.test(v[2]) || (!v[3] && v[0] !== 'true');
  const [pressed, party, time, , toast] = await until(app, look, settled, { what: 'the music settled' });
  assert.equal(pressed, 'true', `the music did not start: ${toast}`);
  assert.equal(party, 'on');
  assert.match(time, /^\d+:\d\d \/ 2:12$/);

  await ask(app, `document.getElementById('bgm-toggle').click()`);
  const [offPressed, offParty] = await ask(app, look);
  assert.equal(offPressed, 'false');
  assert.equal(offParty, 'off');
});
