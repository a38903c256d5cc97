// The app as a desktop citizen: it never freezes on a slow server and quits
// at once, even during one.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { App, startDesktop, startXvfb } from './support/app.mjs';
import { ask, until } from './features-support.mjs';

let xvfb;
before(async () => (xvfb = await startXvfb()));
after(() => xvfb?.stop());

// A server that accepts connections and never says a word.
async function silentServer() {
  const sockets = [];
  const server = net.createServer((s) => sockets.push(s));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    connections: () => sockets.length,
    close: () => {
      for (const s of sockets) s.destroy();
      server.close();
    },
  };
}

// A home with a transcript folder (so the workers start) and a sign-in, so
// the usage meter really asks the server.
function signedInHome(home) {
  fs.mkdirSync(path.join(home, '.claude', 'projects'), { recursive: true });
  const creds = path.join(home, '.claude', '.credentials.json');
  fs.writeFileSync(creds, JSON.stringify({ claudeAiOauth: { accessToken: 'test-token' } }));
  fs.chmodSync(creds, 0o600);
}

test('a usage server that never answers: updates keep arriving, and Quit ends the app at once', async (t) => {
  const server = await silentServer();
  t.after(() => server.close());
  const app = new App({
    display: xvfb.display,
    deferStart: true,
    env: {
      TINKERHOLT_USAGE_ORIGIN: server.origin,
      TINKERHOLT_USAGE_CACHE: '/nonexistent/usage-cache.json',
      TINKERHOLT_WEBSITE_ORIGIN: server.origin,
    },
  });
  t.after(() => app.stop());
  signedInHome(app.home);
  app.start();
  await app.waitFor('painted');

  // The update check waits on the silent server, and so does the usage
  // meter's first request; neither may hold the window. A click on the usage
  // bar meanwhile sends no second request within the minute: it answers at
  // once, and the first request's answer will reach the page.
  const from = app.lines.length;
  app.send("eval bridge.invoke('refresh_usage').then(() => fixtureNote('usage answered'))");
  app.send("eval bridge.invoke('check_update').then(() => fixtureNote('update answered'))");
  await app.waitFor('note usage answered', { from, timeout: 5000 });
  for (let i = 0; i < 3; i++) {
    await app.waitFor(/^note fleet-update /, { from: app.lines.length, timeout: 5000 });
  }
  assert.equal(server.connections(), 2, 'the usage request and the update check reached the server');
  assert.ok(!app.lines.slice(from).includes('note update answered'));
  // The window still answers other commands meanwhile.
  app.send("eval bridge.invoke('refresh').then(() => fixtureNote('refreshed'))");
  await app.waitFor('note refreshed', { from, timeout: 5000 });

  const started = Date.now();
  app.send('quit');
  const code = await app.exited;
  const took = Date.now() - started;
  assert.equal(code, 0);
  // Far below the request's own 15 s limit: Quit did not wait for it.
  assert.ok(took < 5000, `quit took ${took} ms`);
  t.diagnostic(`quit took ${took} ms`);
});

test('a second launch shows the first window and leaves; one tray item all along', async (t) => {
  const { bus, desk, app: first } = await startDesktop(t, { display: xvfb.display });
  await first.waitFor('painted');
  await first.waitFor('tray-host');
  first.send('close');
  await first.waitFor('hidden');
  assert.equal((await first.state()).visible, false);

  const second = new App({ display: xvfb.display, bus: bus.address });
  t.after(() => second.stop());
  assert.equal(await second.exited, 0);
  await first.waitFor('shown');
  assert.equal((await first.state()).visible, true);
  assert.equal(desk.reports.filter((r) => r.registered).length, 1, JSON.stringify(desk.reports));
});

test('without a tray host closing minimises: the window stays and so does the app', async (t) => {
  const { bus, app } = await startDesktop(t, { display: xvfb.display, desktop: { watcher: false } });
  await app.waitFor('painted');
  app.send('close');
  await app.waitFor('minimised');
  assert.equal((await app.state()).visible, true);
  assert.equal(app.proc.exitCode, null);
  // And a launch from the menu brings it up.
  const again = new App({ display: xvfb.display, bus: bus.address });
  t.after(() => again.stop());
  assert.equal(await again.exited, 0);
  await app.waitFor('shown');
});

test('start at login: the tray item writes and removes the autostart entry, and remembers', async (t) => {
  const env = { LC_ALL: 'en_US.UTF-8' };
  const { bus, desk, app: first } = await startDesktop(t, { display: xvfb.display, env, deferStart: true });
  const entry = path.join(first.home, '.config', 'autostart', 'tinkerholt.desktop');
  first.start();
  await first.waitFor('tray-host');
  await desk.waitFor((r) => r.registered);
  assert.equal((await first.state()).autostart, false);

  await desk.ask('click Start at login', (r) => 'clicked' in r);
  await first.waitFor('autostart on');
  assert.match(fs.readFileSync(entry, 'utf8'), /^Exec=\/.*tinkerholt$/m);

  // A new run reads its state from the file.
  first.send('quit');
  assert.equal(await first.exited, 0);
  const second = new App({ display: xvfb.display, bus: bus.address, env, deferStart: true });
  second.home = first.home;
  t.after(() => second.stop());
  second.start();
  await second.waitFor('setup-done');
  assert.equal((await second.state()).autostart, true);
  await desk.waitFor((r) => r.registered, { from: desk.reports.length });
  await desk.ask('click Start at login', (r) => 'clicked' in r);
  await second.waitFor('autostart off');
  assert.equal(fs.existsSync(entry), false);
});

test('motion: the tray and the page share one choice, kept on this machine', async (t) => {
  const env = { LC_ALL: 'en_US.UTF-8' };
  const { bus, desk, app: first } = await startDesktop(t, { display: xvfb.display, env, page: null, deferStart: true });
  first.start();
  await first.waitFor('painted');
  await desk.waitFor((r) => r.registered);
  // The Motion submenu once it reads `title` with `on` chosen (dbusmenu
  // changes arrive as messages of their own).
  const motionMenu = async (title, on) => {
    for (let i = 0; i < 50; i++) {
      const menu = (await desk.ask('menu', (r) => 'menu' in r)).menu.find((m) => m.label === title);
      if (menu?.items?.find((m) => m.on)?.label === on) return menu.items.map((m) => [m.label, m.on]);
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.fail(`the tray's ${title} menu never showed ${on}`);
  };
  // Nothing chosen yet: calm, in the tray as on the page.
  assert.deepEqual(await motionMenu('Motion', 'Calm'), [['Full', false], ['Calm', true], ['Still', false]]);

  // Chosen in the tray: the page takes it up and keeps it.
  await desk.ask('click Still', (r) => 'clicked' in r);
  await first.waitFor('motion chosen still');
  await until(first, `document.querySelector('#motion-menu [aria-checked="true"]').dataset.mode`, (v) => v === 'still');
  await motionMenu('Motion', 'Still');
  // Chosen on the page: the tray follows.
  await ask(first, `document.querySelector('#motion-menu [data-mode="full"]').click()`);
  await motionMenu('Motion', 'Full');
  // In the page's language.
  await ask(first, `document.querySelector('#lang-switch [data-lang="ja"]').click()`);
  assert.deepEqual(await motionMenu('動き', 'フル'), [['フル', true], ['おだやか', false], ['止める', false]]);

  // The next run starts with it.
  first.send('quit');
  assert.equal(await first.exited, 0);
  const second = new App({ display: xvfb.display, bus: bus.address, env, page: null, deferStart: true });
  second.home = first.home;
  t.after(() => second.stop());
  second.start();
  await second.waitFor('motion shown full');
  assert.equal(await ask(second, `document.querySelector('#motion-menu [aria-checked="true"]').dataset.mode`), 'full');
});

test('a waiting notification carries Show, which focuses its agent; activating it opens the window', async (t) => {
  const { desk, app } = await startDesktop(t, { display: xvfb.display, env: { LC_ALL: 'en_US.UTF-8' }, deferStart: true });
  const dir = path.join(app.home, '.claude', 'projects', '-work-forge');
  fs.mkdirSync(dir, { recursive: true });
  app.start();
  await app.waitFor('tray-host');
  // Tracking has started and the page's own refresh is answered, so the
  // session below turns waiting under the fleet worker's eyes only.
  await app.waitFor('setup-done');
  await app.waitFor('note refresh null');
  const record = {
    sessionId: 'busy-1', cwd: '/work/forge', timestamp: new Date().toISOString(), type: 'assistant',
    message: { role: 'assistant', content: [{ type: 'text', text: 'Done.' }] },
  };
  fs.writeFileSync(path.join(dir, 'busy-1.jsonl'), JSON.stringify(record) + '\n');
  const note = await desk.waitFor((r) => r.notify && r.actions);
  assert.deepEqual(note.actions, ['default', 'Open', 'show', 'Show']);
  assert.equal(desk.reports.filter((r) => r.notify).length, 1);

  await desk.ask(`invoke ${note.id} show`, (r) => 'invoked' in r);
  await app.waitFor('notify-action show busy-1');
  // No agent runs for it, so there is no terminal to show: the window, in
  // sight, says why in a toast, as a click in it would.
  const why = "Couldn't find the matching claude process (already exited?)";
  await app.waitFor(`action-failed toast ${why}`);
  app.send('close');
  await app.waitFor('hidden');
  // Hidden, it says so in a notification of its own, with no actions.
  const from = desk.reports.length;
  await desk.ask(`invoke ${note.id} show`, (r) => 'invoked' in r);
  await app.waitFor(`action-failed note ${why}`);
  const told = await desk.waitFor((r) => r.notify, { from });
  assert.deepEqual([told.notify.summary, told.notify.body, told.actions], ["Couldn't show the agent's terminal", why, undefined]);
  await desk.ask(`invoke ${note.id} default`, (r) => 'invoked' in r);
  await app.waitFor('shown');
});
