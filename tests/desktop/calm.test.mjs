// The calm village in the real app, as it sits in a corner of the screen:
// while the user works in another window only the agent that waits moves;
// a look at the village (its window focused, the pointer over it) brings
// every villager to life, and the pointer leaving holds them again. On a
// screen of its own with a window manager (openbox) and a terminal (xterm).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ask, quitApp, realApp, until, writeTranscript } from './features-support.mjs';
import { windowOf, activate, pointerTo, terminal, screenWithWindowManager } from './support/x11.mjs';

const xvfb = screenWithWindowManager();

// Which robots changed their drawing over a second, by the card's state,
// with what the page says of the user's look (one line: the app reads its
// control channel line by line).
const MOVES = `new Promise((done) => {
  const look = () => Object.fromEntries([...document.querySelectorAll('#office > .desk-card')].map((c) => [c.dataset.state, c.querySelector('.sprite').style.transform]));
  const seen = [look()];
  const timer = setInterval(() => seen.push(look()), 100);
  setTimeout(async () => {
    clearInterval(timer);
    const moved = {};
    for (const state of Object.keys(seen[0])) moved[state] = new Set(seen.map((s) => s[state])).size > 1;
    const m = await import('./motion.js');
    done({ moved, focus: document.hasFocus(), looked: m.motionState().looked });
  }, 1200);
})`.replace(/\n\s*/g, ' ');

test('in a corner only the waiting agent moves; a look brings the village to life', async (t) => {
  const app = realApp(xvfb.display);
  t.after(() => quitApp(app));
  // An agent that has answered, so it waits for the user; one that thinks.
  writeTranscript(app.home, '7a1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e', '/tmp/th-calm/waits', 'Done.', 'assistant');
  writeTranscript(app.home, '7b1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e', '/tmp/th-calm/thinks', 'go on');
  app.start();
  await app.waitFor('painted');
  await until(app, `[...document.querySelectorAll('#office > .desk-card')].map((c) => c.dataset.state).sort().join()`, (s) => s === 'thinking,waiting');

  // The user types in a terminal over a corner of the screen.
  const term = await terminal(xvfb.display, ['-geometry', '40x8+0+0']);
  t.after(() => term.stop());
  await pointerTo(xvfb.display, 40, 40);
  const corner = await until(app, MOVES, (m) => !m.focus && m.moved.waiting);
  assert.deepEqual(corner, { moved: { waiting: true, thinking: false }, focus: false, looked: false });

  // A look: the window comes to the front and the pointer goes over it.
  await activate(xvfb.display, await windowOf(xvfb.display, 'Tinkerholt'));
  await pointerTo(xvfb.display, 600, 500);
  const look = await until(app, MOVES, (m) => m.looked && m.moved.thinking);
  assert.deepEqual(look.moved, { waiting: true, thinking: true });

  // The pointer back in the terminal: still focused, but nobody looks.
  await pointerTo(xvfb.display, 40, 40);
  const away = await until(app, MOVES, (m) => !m.looked && !m.moved.thinking);
  assert.equal(away.moved.waiting, true);
  assert.equal(await ask(app, `document.querySelector('#motion-menu [aria-checked="true"]').dataset.mode`), 'calm');
});
