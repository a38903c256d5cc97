// The desktop services around the window, on a private session bus: the tray
// as a tray host sees it over D-Bus, notifications as the notification service
// receives them, what the app says when either (or the bus, or the display)
// is missing, and a page reload.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync, spawn } from 'node:child_process';
import { App, APP, startXvfb, startDesktop, trayBus } from './support/app.mjs';

let xvfb;
before(async () => (xvfb = await startXvfb()));
after(() => xvfb?.stop());

// One transcript under the app's home. `waiting`: the last record is the
// assistant's reply, so the session waits for the user at once; otherwise a
// fresh user prompt (thinking).
function writeSession(home, { id, project, waiting, append = false }) {
  const dir = path.join(home, '.claude', 'projects', `-work-${project}`);
  fs.mkdirSync(dir, { recursive: true });
  const base = { sessionId: id, cwd: `/work/${project}`, timestamp: new Date().toISOString() };
  const record = waiting
    ? { ...base, type: 'assistant', message: { role: 'assistant', content: [{ type: 'text', text: 'Done.' }] } }
    : { ...base, type: 'user', message: { role: 'user', content: 'go on' } };
  const file = path.join(dir, `${id}.jsonl`);
  (append ? fs.appendFileSync : fs.writeFileSync)(file, JSON.stringify(record) + '\n');
}

const count = (text, re) => text.split('\n').filter((l) => re.test(l)).length;

test('no display: one clear line and a non-zero exit', async () => {
  const env = { PATH: process.env.PATH, HOME: '/nonexistent', DISPLAY: '', WAYLAND_DISPLAY: '' };
  const proc = spawn(APP, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  const code = await new Promise((resolve) => proc.on('exit', resolve));
  assert.notEqual(code, 0);
  assert.match(stderr, /^tinkerholt: no display[^\n]*\n$/);
});

test('no session bus: the app runs, says so once, and keeps publishing', async (t) => {
  const app = new App({ display: xvfb.display, bus: null, env: { LC_ALL: 'en_US.UTF-8' }, deferStart: true });
  t.after(() => app.stop());
  writeSession(app.home, { id: 'wait-1', project: 'shop', waiting: true });
  app.start();

  await app.waitFor('painted');
  await app.waitFor(/^note fleet-update \[.*wait-1/);
  // Notifications are attempted on every refresh; none of them may speak up.
  for (let i = 0; i < 2; i++) {
    const from = app.lines.length;
    app.send("eval bridge.invoke('refresh').then(() => fixtureNote('again'))");
    await app.waitFor('note again', { from });
  }
  app.send('title 3'); // the tray title path with no tray at all
  assert.equal((await app.state()).visible, true);

  assert.equal(count(app.stderr, /^tinkerholt: no D-Bus session bus/), 1, app.stderr);
  assert.equal(count(app.stderr, /^tinkerholt: /), 1, app.stderr);
  assert.doesNotMatch(app.stderr, /CRITICAL/);
  app.send('quit');
  assert.equal(await app.exited, 0);
});

test('bus without tray host or notification service: each said once', async (t) => {
  const { app } = await startDesktop(t, { display: xvfb.display, desktop: null, env: { LC_ALL: 'en_US.UTF-8' }, deferStart: true });
  writeSession(app.home, { id: 'wait-1', project: 'shop', waiting: true });
  app.start();

  await app.waitFor('warned no system tray found; use the window');
  await app.waitFor(/^warned notifications unavailable: /);
  // More notifications and several fleet ticks (each sets the tray title).
  for (let i = 0; i < 3; i++) {
    const from = app.lines.length;
    app.send("eval bridge.invoke('refresh').then(() => fixtureNote('again'))");
    await app.waitFor('note again', { from });
  }
  const ticks = app.lines.length;
  await app.waitFor(/^note fleet-update /, { from: ticks });
  await app.waitFor(/^note fleet-update /, { from: app.lines.length });

  assert.equal(count(app.stderr, /^tinkerholt: no system tray found; use the window$/), 1, app.stderr);
  assert.equal(count(app.stderr, /^tinkerholt: notifications unavailable: /), 1, app.stderr);
  assert.equal(count(app.stderr, /^tinkerholt: /), 2, app.stderr);
  // No library repeating it, and no usage diagnostics.
  assert.doesNotMatch(app.stderr, /libnotify|Failed to connect to proxy|\[tinkerholt\]/);
  app.send('quit');
  assert.equal(await app.exited, 0);
});

test('tray and notifications over D-Bus: count label, menu in both languages, Open and Quit', async (t) => {
  const { desk, app } = await startDesktop(t, { display: xvfb.display, env: { LC_ALL: 'en_US.UTF-8' }, deferStart: true });
  writeSession(app.home, { id: 'wait-1', project: 'shop', waiting: true });
  writeSession(app.home, { id: 'wait-2', project: 'mill', waiting: true });
  writeSession(app.home, { id: 'busy-1', project: 'forge', waiting: false });
  app.start();

  await desk.waitFor((r) => 'registered' in r);
  // Already waiting at start: the fleet worker stays quiet, the page's
  // refresh on load notifies each one.
  await desk.waitFor((r) => r.notify?.body === 'shop is waiting for you');
  await desk.waitFor((r) => r.notify?.body === 'mill is waiting for you');
  for (const r of desk.reports.filter((r) => r.notify)) {
    assert.equal(r.notify.summary, '🔔 Your turn');
    assert.notEqual(r.notify.body, 'forge is waiting for you');
  }
  // The label arrives with the registration or as a relabel signal.
  await desk.waitFor((r) => r.label === '2');

  let menu = await desk.ask('menu', (r) => 'menu' in r);
  assert.deepEqual(menu.menu.map((i) => i.label), ['Open Tinkerholt', 'Start at login', 'Motion', 'Quit']);
  app.send("eval bridge.invoke('set_lang', {lang: 'ja'}).then(() => fixtureNote('lang ja'))");
  await app.waitFor('note lang ja');
  menu = await pollMenu(desk, ['Tinkerholt を開く', 'ログイン時に起動', '動き', '終了']);
  app.send("eval bridge.invoke('set_lang', {lang: 'en'}).then(() => fixtureNote('lang en'))");
  await app.waitFor('note lang en');
  menu = await pollMenu(desk, ['Open Tinkerholt', 'Start at login', 'Motion', 'Quit']);

  // Both answered: the count clears on the next tick.
  let from = desk.reports.length;
  writeSession(app.home, { id: 'wait-1', project: 'shop', waiting: false, append: true });
  writeSession(app.home, { id: 'wait-2', project: 'mill', waiting: false, append: true });
  await desk.waitFor((r) => r.label === '', { from });

  // A session turning waiting while the app runs notifies once, from the worker.
  from = desk.reports.length;
  writeSession(app.home, { id: 'busy-1', project: 'forge', waiting: true, append: true });
  await desk.waitFor((r) => r.label === '1', { from });
  const note = await desk.waitFor((r) => r.notify, { from });
  assert.deepEqual(note.notify, { app: 'Tinkerholt', summary: '🔔 Your turn', body: 'forge is waiting for you' });

  // Open from the tray menu brings back the hidden window; Quit ends with 0.
  app.send('close');
  await app.waitFor('hidden');
  from = app.lines.length;
  assert.equal((await desk.ask('click Open Tinkerholt', (r) => 'clicked' in r)).clicked, 'Open Tinkerholt');
  await app.waitFor('shown', { from });
  assert.equal((await app.state()).visible, true);
  assert.equal(count(desk.reports.map((r) => JSON.stringify(r)).join('\n'), /forge is waiting/), 1);

  await desk.ask('click Quit', (r) => 'clicked' in r);
  assert.equal(await app.exited, 0);
  assert.doesNotMatch(app.stderr, /^tinkerholt: /m);
});

// dbusmenu relabels arrive as their own messages; ask until they show.
async function pollMenu(desk, labels) {
  for (let i = 0; i < 50; i++) {
    const menu = await desk.ask('menu', (r) => 'menu' in r);
    if (JSON.stringify(menu.menu?.map((m) => m.label)) === JSON.stringify(labels)) return menu;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`tray menu never read ${labels.join(' / ')}`);
}

test('a reloaded page gets the fleet again and the events sent while it loaded', async (t) => {
  const app = new App({ display: xvfb.display, env: { LC_ALL: 'en_US.UTF-8' }, deferStart: true });
  t.after(() => app.stop());
  writeSession(app.home, { id: 'wait-1', project: 'shop', waiting: true });
  app.start();
  await app.waitFor(/^note fleet-update \[.*wait-1/);

  const from = app.lines.length;
  app.send('eval location.reload()');
  await app.waitFor('page-loading', { from });
  app.send('emit probe {"n":7}');
  app.send('emit probe {"n":8}');
  await app.waitFor('page-ready', { from });
  await app.waitFor('note refresh null', { from });
  await app.waitFor(/^note fleet-update \[.*wait-1/, { from });
  await app.waitFor('note probe {"n":8}', { from });
  const after = app.lines.slice(from);
  assert.ok(after.filter((l) => l === 'note probe {"n":8}').length === 1, after.join('\n'));
  assert.ok(after.filter((l) => l === 'note probe {"n":7}').length <= 1, after.join('\n'));
  app.send('quit');
  assert.equal(await app.exited, 0);
});

test('bad messages from the page are refused or dropped, and the page goes on', async (t) => {
  const app = new App({ display: xvfb.display, env: { HOME: '' } });
  t.after(() => app.stop());
  await app.waitFor('note refresh null');
  const post = (js) => `window.webkit.messageHandlers.tinkerholt.postMessage(${js})`;
  const from = app.lines.length;
  for (const js of [
    "'not json'",
    "JSON.stringify({id: 'x', cmd: 'refresh'})",
    "JSON.stringify({id: 9001, cmd: 5})",
    "JSON.stringify({id: 9002, cmd: 'set_lang', args: 'ja'})",
    "'{\"id\":9003,\"cmd\":\"refresh\",\"args\":{\"pad\":\"' + 'a'.repeat(1100000) + '\"}}'",
    '42',
  ]) {
    app.send(`eval ${post(js)}`);
  }
  // Too large for the bridge: refused in the page, the back end never sees it.
  app.send("eval bridge.invoke('set_lang', {lang: 'x'.repeat(1100000)}).catch((e) => fixtureNote('big ' + e))");
  await app.waitFor(/^note big bridge: set_lang: arguments too large$/, { from });
  app.send("eval bridge.invoke('refresh').then((v) => fixtureNote('still ' + v))");
  await app.waitFor('note still null', { from });
  const seen = app.lines.slice(from);
  assert.deepEqual(seen.filter((l) => /^(dropped|refused)/.test(l)), [
    'dropped not JSON',
    'dropped id is not an integer',
    'refused bad call: cmd must be a string',
    'refused command set_lang: args must be an object',
    'dropped message too large',
  ]);
  assert.ok(!seen.some((l) => l.startsWith('command set_lang')), seen.join('\n'));
  app.send('quit');
  assert.equal(await app.exited, 0);
});

test('a hidden window gets no events, then the newest of each at once when shown', async (t) => {
  const bus = await trayBus(t);
  const app = new App({ display: xvfb.display, bus, env: { HOME: '' } });
  t.after(() => app.stop());
  await app.waitFor('note refresh null');
  await app.waitFor('tray-host');
  app.send('close');
  await app.waitFor('hidden');
  // What reached the page before it hid may be noted late: one round trip
  // through the page first.
  app.send("eval fixtureNote('settled')");
  await app.waitFor('note settled');
  const from = app.lines.length;
  app.send('emit probe {"n":1}');
  app.send('emit probe {"n":2}');
  app.send("eval bridge.invoke('refresh').then(() => fixtureNote('refreshed'))");
  await app.waitFor('note refreshed', { from });
  assert.ok(!app.lines.slice(from).some((l) => /^note (probe|fleet-update)/.test(l)), app.lines.slice(from).join('\n'));

  app.send('open');
  await app.waitFor('note probe {"n":2}', { from });
  await app.waitFor('note fleet-update []', { from });
  assert.ok(!app.lines.slice(from).includes('note probe {"n":1}'));
  app.send('quit');
  assert.equal(await app.exited, 0);
});

// Another machine's agents, reached through a stand-in for ssh
// (TINKERHOLT_SSH) that runs this build's `tinkerholt feed` on a "remote" home
// folder of its own (the real SSH server is the web layer's).
test('a host added with `hosts add` joins the window: its sessions, the tray count and one notice naming it', async (t) => {
  const { desk, app } = await startDesktop(t, { display: xvfb.display, env: { LC_ALL: 'en_US.UTF-8' }, deferStart: true });
  const remoteHome = path.join(app.home, 'remote');
  const ssh = path.join(app.home, 'ssh');
  // Whatever ssh is asked, the feed on the remote home answers.
  fs.writeFileSync(ssh, `#!/bin/sh\nHOME='${remoteHome}' exec '${APP}' feed\n`, { mode: 0o755 });
  writeSession(app.home, { id: 'here-1', project: 'shop', waiting: true });
  writeSession(remoteHome, { id: 'far-1', project: 'forge', waiting: false });
  const added = execFileSync(APP, ['hosts', 'add', 'devbox'], { env: { PATH: process.env.PATH, HOME: app.home, TINKERHOLT_SSH: ssh }, encoding: 'utf8' });
  assert.match(added, /^Added devbox.*\n.*connected: 1 session there/);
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
