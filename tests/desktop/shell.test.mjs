// The desktop app end to end under Xvfb: the window shows the page, page
// calls are answered, closing hides, the tray follows, Quit exits 0.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { App, ROOT, startXvfb, pixelAt, trayBus } from './support/app.mjs';

const SHOTS = path.join(ROOT, 'tests', 'desktop', '.artifacts');
let xvfb;

before(async () => {
  xvfb = await startXvfb();
  fs.mkdirSync(SHOTS, { recursive: true });
});
after(() => xvfb?.stop());

test('window, page bridge, close-to-hide, tray and quit', async (t) => {
  // Japanese system locale, and no home folder: no transcripts, no workers,
  // so nothing but this test sets the tray title.
  const bus = await trayBus(t);
  const app = new App({ display: xvfb.display, bus, env: { HOME: '', LC_ALL: 'ja_JP.UTF-8' } });
  t.after(() => app.stop());

  // Sent before the page can listen: kept until it does.
  await app.waitFor('setup-done');
  app.send('emit early {"n":2}');

  await app.waitFor('painted');
  let s = await app.state();
  assert.equal(s.visible, true);
  assert.equal(s.size, '1120x760');
  assert.equal(s.icon, true, 'app icon not found in the icon theme');
  assert.equal(s.open, 'Tinkerholt を開く');
  assert.equal(s.quit, '終了');

  // The page's own start-up calls, answered over the bridge.
  await app.waitFor('note refresh null');
  await app.waitFor('note fleet-update []');
  await app.waitFor(/^note rejected unknown command: no_such_command$/);
  await app.waitFor('note fetch 200 text/css; charset=utf-8 csp=true');
  await app.waitFor(/^note missing (refused|404)$/);

  // The page is painted: the fixture's colours are on screen.
  const shot = path.join(SHOTS, 'window.png');
  assert.equal(await pixelAt(xvfb.display, 600, 500, shot), '42,157,75', `see ${shot}`);

  // Language from the page relabels the tray menu at once.
  app.send("eval bridge.invoke('set_lang', {lang: 'en'}).then(() => fixtureNote('lang set'))");
  await app.waitFor('note lang set');
  s = await app.state();
  assert.equal(s.open, 'Open Tinkerholt');
  assert.equal(s.quit, 'Quit');

  app.send("eval bridge.listen('early', ({payload}) => fixtureNote('early ' + JSON.stringify(payload)))");
  await app.waitFor('note early {"n":2}');

  // Events from the back end reach listeners; a bad argument is rejected.
  app.send('emit probe {"n":1}');
  await app.waitFor('note probe {"n":1}');
  app.send("eval bridge.invoke('set_lang', {lang: 1}).catch((e) => fixtureNote('bad ' + e))");
  await app.waitFor(/^note bad command set_lang: argument 'lang' must be a string$/);

  // Web Audio starts without a click (autoplay is allowed for the page).
  app.send("eval window.__ctx = new AudioContext(); " +
    "setTimeout(() => fixtureNote('audio ' + window.__ctx.state), 500)");
  await app.waitFor('note audio running');

  // Navigation away from the page is refused.
  app.send("eval location.href = 'https://example.com/'");
  app.send("eval setTimeout(() => fixtureNote('still ' + location.href), 500)");
  await app.waitFor('note still tinkerholt://app/index.html');

  // Tray title follows: a count, then cleared.
  app.send('title 2');
  assert.equal((await app.state()).label, '2');
  app.send('title');
  assert.equal((await app.state()).label, '');

  // Close hides; Open brings back the same page, not a reload.
  const loads = app.lines.filter((l) => l === 'page-loaded').length;
  await app.waitFor('tray-host');
  app.send('close');
  await app.waitFor('hidden');
  assert.equal((await app.state()).visible, false);
  app.send('open');
  await app.waitFor('shown');
  assert.equal((await app.state()).visible, true);
  app.send("eval fixtureNote('kept ' + document.querySelectorAll('#log li').length)");
  const kept = await app.waitFor(/^note kept \d+$/);
  assert.ok(Number(kept.split(' ')[2]) > 0, 'page lost its state');
  assert.equal(app.lines.filter((l) => l === 'page-loaded').length, loads);

  // Quit while hidden ends the process with status 0.
  app.send('close');
  await app.waitFor('hidden');
  app.send('quit');
  assert.equal(await app.exited, 0);
});

test('sessions seeded at start reach the page on its first refresh', async (t) => {
  const app = new App({ display: xvfb.display, deferStart: true });
  t.after(() => app.stop());
  // A home folder with one recent transcript, written before the app starts.
  const dir = path.join(app.home, '.claude', 'projects', '-work-shop');
  fs.mkdirSync(dir, { recursive: true });
  const line = {
    type: 'user',
    sessionId: 'seeded-1',
    cwd: '/work/shop',
    timestamp: new Date().toISOString(),
    message: { role: 'user', content: 'hello' },
  };
  fs.writeFileSync(path.join(dir, 'seeded-1.jsonl'), JSON.stringify(line) + '\n');
  app.start();

  const note = await app.waitFor(/^note fleet-update \[.*seeded-1/);
  const list = JSON.parse(note.slice('note fleet-update '.length));
  assert.equal(list.length, 1);
  assert.equal(list[0].project, 'shop');
  app.send('quit');
  assert.equal(await app.exited, 0);
});

test('a transcript folder created after start is followed from then on', async (t) => {
  const app = new App({ display: xvfb.display, deferStart: true });
  t.after(() => app.stop());
  // A new user: no ~/.claude at all when the app starts.
  fs.rmSync(path.join(app.home, '.claude'), { recursive: true, force: true });
  app.start();
  await app.waitFor(/^note fleet-update /);

  const dir = path.join(app.home, '.claude', 'projects', '-work-late');
  fs.mkdirSync(dir, { recursive: true });
  const line = {
    type: 'user',
    sessionId: 'late-1',
    cwd: '/work/late',
    timestamp: new Date().toISOString(),
    message: { role: 'user', content: 'hello' },
  };
  fs.writeFileSync(path.join(dir, 'late-1.jsonl'), JSON.stringify(line) + '\n');

  const note = await app.waitFor(/^note fleet-update \[.*late-1/);
  const list = JSON.parse(note.slice('note fleet-update '.length));
  assert.equal(list.length, 1);
  assert.equal(list[0].project, 'late');
  app.send('quit');
  assert.equal(await app.exited, 0);
});
