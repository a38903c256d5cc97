// The village in the real app stops moving while nobody can see it: its
// window minimised, covered by another window, or behind the screen saver;
// and it takes up again when it is seen. On a screen of its own with a
// window manager (openbox), so the window can be minimised and covered.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { startBus, startFakeDesktop } from './support/app.mjs';
import { ask, quitApp, realApp, until, writeTranscript } from './features-support.mjs';
import { windowOf, iconify, cover, screenWithWindowManager } from './support/x11.mjs';

const run = promisify(execFile);

const xvfb = screenWithWindowManager();

// Whether the page moves: its state, and a robot's transform twice, a few
// steps apart.
const MOTION = `new Promise((done) => { const s = () => document.querySelector('.sprite')?.style.transform ?? null; const a = s(); setTimeout(() => done({ visibility: document.visibilityState, motion: document.documentElement.dataset.motion, a, b: s() }), 400); })`;

test('minimised, covered or behind the screen saver, the village holds still; seen again, it moves on', async (t) => {
  const bus = await startBus();
  t.after(() => bus.stop());
  // A tray host, so the tray's Open brings a minimised window back.
  const desk = await startFakeDesktop(bus.address, { notifications: false });
  t.after(() => desk.stop());
  const app = realApp(xvfb.display);
  app.options.bus = bus.address;
  t.after(() => quitApp(app));
  writeTranscript(app.home, '6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e', '/tmp/th-unseen/alpha', 'go on');
  app.start();
  await app.waitFor('painted');
  await until(app, `document.querySelectorAll('.desk-card .sprite').length`, (n) => n >= 1);
  // The whole village moves, looked at or not.
  await ask(app, `document.querySelector('#motion-menu [data-mode="full"]').click()`);

  // Two drawings a few steps apart can be alike (a breath rises and falls
  // the same way), so the robot is asked until it has moved.
  const shown = await until(app, MOTION, (m) => m.a !== m.b);
  assert.deepEqual([shown.visibility, shown.motion], ['visible', 'moving']);

  // Minimised: WebKit hides the page.
  const id = await windowOf(xvfb.display, 'Tinkerholt');
  let from = app.lines.length;
  await iconify(xvfb.display, id);
  await app.waitFor('unseen', { from });
  const minimised = await until(app, MOTION, (m) => m.motion === 'still');
  assert.equal(minimised.visibility, 'hidden');
  assert.equal(minimised.a, minimised.b, 'nothing moves while minimised');

  from = app.lines.length;
  app.send('open');
  await app.waitFor('seen', { from });
  const back = await until(app, MOTION, (m) => m.motion === 'moving' && m.a !== m.b);
  assert.equal(back.visibility, 'visible');

  // Covered by a full-screen window.
  from = app.lines.length;
  const blanket = await cover(xvfb.display);
  await app.waitFor('unseen', { from });
  const covered = await until(app, MOTION, (m) => m.motion === 'still');
  assert.equal(covered.a, covered.b, 'nothing moves while covered');
  from = app.lines.length;
  await blanket.stop();
  await app.waitFor('seen', { from });
  await until(app, MOTION, (m) => m.motion === 'moving' && m.a !== m.b);

  // The screen saver announces itself on the session bus.
  const saver = (active) =>
    run('gdbus', ['emit', '--session', '--object-path', '/org/freedesktop/ScreenSaver', '--signal',
      'org.freedesktop.ScreenSaver.ActiveChanged', String(active)], {
      env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address },
    });
  from = app.lines.length;
  await saver(true);
  await app.waitFor('unseen', { from });
  assert.equal((await until(app, MOTION, (m) => m.motion === 'still')).visibility, 'hidden');
  from = app.lines.length;
  await saver(false);
  await app.waitFor('seen', { from });
  await until(app, MOTION, (m) => m.motion === 'moving' && m.a !== m.b);
});
