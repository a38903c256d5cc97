// Another machine's agents in the desktop app: the host added as a new user
// adds it, reached through a stand-in for ssh (TINKERHOLT_SSH) that runs this
// build's `tinkerholt feed` on a "remote" home folder of its own; the tray
// count and the notification as the tray host and notification service see
// them. The real SSH server is the web layer's (tests/web/hosts.test.mjs).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { APP, startXvfb, startDesktop } from './support/app.mjs';

let xvfb;
before(async () => (xvfb = await startXvfb()));
after(() => xvfb?.stop());

function writeSession(home, { id, project, waiting, append = false }) {
  const dir = path.join(home, '.claude', 'projects', `-work-${project}`);
  fs.mkdirSync(dir, { recursive: true });
  const base = { sessionId: id, cwd: `/work/${project}`, timestamp: new Date().toISOString() };
  const record = waiting
    ? { ...base, type: 'assistant', message: { role: 'assistant', content: [{ type: 'text', text: 'Done.' }] } }
    : { ...base, type: 'user', message: { role: 'user', content: 'go on' } };
  (append ? fs.appendFileSync : fs.writeFileSync)(path.join(dir, `${id}.jsonl`), JSON.stringify(record) + '\n');
}

test('a host added with `hosts add` joins the window: its sessions, the tray count and one notice naming it', async (t) => {
  const { desk, app } = await startDesktop(t, { display: xvfb.display, env: { LC_ALL: 'en_US.UTF-8' }, deferStart: true });
  const remoteHome = path.join(app.home, 'remote');
  const ssh = path.join(app.home, 'ssh');
  // Whatever ssh is asked, the feed on the remote home answers.
  fs.writeFileSync(ssh, `#!/bin/sh\nHOME='${remoteHome}' exec '${APP}' feed\n`, { mode: 0o755 });
  writeSession(app.home, { id: 'here-1', project: 'shop', waiting: true });
  writeSession(remoteHome, { id: 'far-1', project: 'forge', waiting: false });
  const added = execFileSync(APP, ['hosts', 'add', 'devbox'], { env: { PATH: process.env.PATH, HOME: app.home }, encoding: 'utf8' });
  assert.match(added, /^Added devbox/);
  app.options.env.TINKERHOLT_SSH = ssh;
  app.start();

  await desk.waitFor((r) => 'registered' in r);
  const fleet = await app.waitFor(/^note fleet-update \[.*"far-1"/);
  const hostOf = Object.fromEntries(JSON.parse(fleet.slice('note fleet-update '.length)).map((s) => [s.session_id, s.host]));
  assert.deepEqual(hostOf, { 'here-1': '', 'far-1': 'devbox' });
  await desk.waitFor((r) => r.label === '1');

  // The remote agent turns waiting: the count adds up both machines and
  // the notice names the host, once.
  const from = desk.reports.length;
  writeSession(remoteHome, { id: 'far-1', project: 'forge', waiting: true, append: true });
  await desk.waitFor((r) => r.label === '2', { from });
  const note = await desk.waitFor((r) => r.notify?.body?.includes('forge'), { from });
  assert.deepEqual(note.notify, { app: 'Tinkerholt', summary: '🔔 Your turn', body: 'forge on devbox is waiting for you' });
  const seen = desk.reports.length;
  app.send("eval bridge.invoke('refresh').then(() => fixtureNote('again'))");
  await app.waitFor('note again');
  await app.waitFor(/^note fleet-update /, { from: app.lines.length });
  assert.equal(desk.reports.slice(seen).filter((r) => r.notify?.body?.includes('forge')).length, 0);

  app.send('quit');
  assert.equal(await app.exited, 0);
  assert.doesNotMatch(app.stderr, /^tinkerholt: /m);
});
