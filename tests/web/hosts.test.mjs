// Several machines in one village: `serve` reaches a "remote" machine through
// a real OpenSSH server on 127.0.0.1 (the remote side runs this build's
// `tinkerholt feed` with a home folder of its own), and the page in Chromium
// shows both machines' agents.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { startAgent } from '../desktop/features-support.mjs';
import { BIN, BUILD, bearer, launchChromium, request, startServe, tempDir, writeLine } from './support.mjs';
import { sshdMissing, startSshd } from './sshd.mjs';

const missing = sshdMissing();

let browser;
before(async () => {
  if (missing) return;
  browser = await launchChromium();
});
after(() => browser?.close());

const assistantText = (text) => ({ type: 'assistant', message: { role: 'assistant', content: [{ type: 'text', text }] } });

async function api(server, what) {
  const res = await request(server, { path: `/api/${what}`, headers: bearer(server) });
  assert.equal(res.status, 200, `/api/${what}`);
  return JSON.parse(res.body);
}

async function until(what, fn, timeout = 20000) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`never: ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('agents of an SSH host join the village, notify, focus and survive a dropped server', { skip: missing ?? false }, async (t) => {
  const root = tempDir('th-hosts-');
  t.after(() => fs.rmSync(root, { recursive: true, force: true, maxRetries: 5 }));
  const home = path.join(root, 'local');
  const remoteHome = path.join(root, 'remote');
  const fakeBin = path.join(root, 'remote-bin');
  fs.mkdirSync(fakeBin, { recursive: true });
  // The remote machine's tmux: answers the pane listing, records the rest.
  const tmuxLog = path.join(root, 'tmux-calls');
  const remoteCwd = path.join(root, 'forge');
  fs.mkdirSync(remoteCwd, { recursive: true });
  fs.writeFileSync(
    path.join(fakeBin, 'tmux'),
    `#!/bin/sh\necho "$*" >> '${tmuxLog}'\n[ "$1" = list-panes ] && printf 'work:0.1\\t%s\\n' '${remoteCwd}'\nexit 0\n`,
    { mode: 0o755 },
  );

  const local = '1a1a1a1a-1111-4222-8333-444444444444';
  const remote = '2b2b2b2b-1111-4222-8333-444444444444';
  writeLine(home, local, '/tmp/th-hosts/village');
  writeLine(remoteHome, remote, remoteCwd);
  // The remote agent runs in a tmux pane there.
  const agent = await startAgent(['--session-id', remote], {
    cwd: remoteCwd,
    env: { PATH: process.env.PATH, TMUX: '/tmp/th-fake-tmux,1,0', PWD: remoteCwd },
  });
  t.after(() => agent.stop());

  const sshd = await startSshd({
    dir: path.join(root, 'ssh'),
    remoteHome,
    hosts: ['devbox', 'missingbox'],
    remotePath: [fakeBin, BUILD],
  });
  t.after(() => sshd.stop());

  // As a new user would: add the host, then start.
  const cliEnv = { PATH: process.env.PATH, HOME: home, TINKERHOLT_SSH: sshd.ssh };
  const cli = (...args) => execFileSync(BIN, args, { env: cliEnv, encoding: 'utf8' });
  // It tries the host at once and says what came of it.
  assert.match(cli('hosts', 'add', 'devbox'), /Added devbox .*\n.*connected: 1 session there/);
  const server = await startServe({ home, env: { TINKERHOLT_SSH: sshd.ssh } });
  t.after(() => server.stop());

  const context = await browser.newContext({ locale: 'en-US' });
  t.after(() => context.close());
  const page = await context.newPage();
  await page.addInitScript(() => {
    window.__notes = [];
    class Recorder {
      static permission = 'granted';
      static requestPermission() { return Promise.resolve('granted'); }
      constructor(title, options) { window.__notes.push({ title, body: options.body }); }
    }
    window.Notification = Recorder;
  });
  await page.goto(server.url);
  const remoteCard = page.locator(`.desk-card[data-id="${remote}"][data-host="devbox"]`);
  const localCard = page.locator(`.desk-card[data-id="${local}"]:not([data-host])`);
  await remoteCard.waitFor();
  await localCard.waitFor();
  assert.equal(await remoteCard.locator('.host-chip').textContent(), 'devbox');
  // This machine's cards are the rule and carry no chip.
  assert.equal(await localCard.locator('.host-chip').isVisible(), false);
  assert.equal(await page.locator('#hosts .host-pill[data-host="devbox"]').getAttribute('data-state'), 'connected');

  const fleet = await api(server, 'fleet');
  assert.deepEqual(fleet.map((s) => s.host).sort(), ['', 'devbox']);
  let hosts = await api(server, 'hosts');
  assert.deepEqual(Object.keys(hosts[0]), ['host', 'state', 'error', 'sessions', 'last_ms', 'error_ja']);
  assert.equal(hosts[0].state, 'connected');
  assert.equal(hosts[0].sessions, 1);

  // A host whose program is missing, added while the app runs.
  const missing = spawnSync(BIN, ['hosts', 'add', 'missingbox', 'tinkerholt-not-here'], { env: cliEnv, encoding: 'utf8' });
  assert.equal(missing.status, 1);
  assert.match(missing.stdout, /it failed: tinkerholt-not-here is not installed on missingbox\nThe host stays in the file/);
  // `hosts list` shows what the running serve has.
  const listed = /^devbox  tinkerholt  connected, 1 session\nmissingbox  tinkerholt-not-here  failed: tinkerholt-not-here is not installed/;
  await until('hosts list shows the states', async () => listed.test(cli('hosts', 'list')));
  const missingPill = page.locator('#hosts .host-pill[data-host="missingbox"]');
  await until('missingbox failed', async () => (await missingPill.getAttribute('data-state').catch(() => null)) === 'failed');
  assert.match(await missingPill.textContent(), /tinkerholt-not-here is not installed on missingbox/);
  hosts = await api(server, 'hosts');
  assert.match(hosts[1].error_ja, /missingbox に tinkerholt-not-here がインストールされていません/);

  // The host filter shows one machine's villagers.
  await page.selectOption('#host-filter', 'devbox');
  await localCard.waitFor({ state: 'detached' });
  assert.equal(await remoteCard.count(), 1);
  await page.selectOption('#host-filter', '*');
  await localCard.waitFor();

  // A line appended on the remote machine reaches the page; its turning
  // waiting notifies once, naming the host.
  writeLine(remoteHome, remote, remoteCwd, assistantText('done'));
  await page.waitForFunction((id) => document.querySelector(`.desk-card[data-id="${id}"][data-host]`)?.dataset.state === 'waiting', remote);
  await page.waitForFunction(() => window.__notes.length === 1);
  const [note] = await page.evaluate(() => window.__notes);
  assert.match(note.body, /on devbox/);
  assert.equal(await page.title(), '(1) Tinkerholt');

  // A click goes through the host's feed to its tmux.
  await remoteCard.click();
  await page.waitForFunction(() => document.getElementById('toast')?.dataset.show === '1');
  assert.equal(await page.locator('#toast').textContent(), 'Selected in tmux on devbox');
  assert.match(fs.readFileSync(tmuxLog, 'utf8'), /select-pane -t work:0\.1/);

  // The refresh button clears the finished sessions here and on the host,
  // and says how many went in all.
  const finished = { timestamp: '2020-01-01T00:00:00Z' };
  const oldLocal = '3c3c3c3c-1111-4222-8333-444444444444';
  const oldRemote = '4d4d4d4d-1111-4222-8333-444444444444';
  writeLine(home, oldLocal, '/tmp/th-hosts/old', finished);
  writeLine(remoteHome, oldRemote, path.join(root, 'old-forge'), finished);
  await until('both finished sessions listed', async () => {
    const ids = (await api(server, 'fleet')).map((s) => s.session_id);
    return ids.includes(oldLocal) && ids.includes(oldRemote);
  });
  await page.locator('#refresh-btn').click();
  await page.waitForFunction(() => document.getElementById('toast')?.textContent === 'Removed 2 finished sessions');

  // The server goes away: the host fails, its villagers stay, marked.
  await sshd.stop();
  const devboxPill = page.locator('#hosts .host-pill[data-host="devbox"]');
  await until('devbox failed', async () => (await devboxPill.getAttribute('data-state')) === 'failed');
  assert.match(await devboxPill.textContent(), /ssh: /);
  await page.waitForFunction((id) => document.querySelector(`.desk-card[data-id="${id}"][data-host]`)?.classList.contains('out-of-touch'), remote);
  assert.match(await remoteCard.locator('.host-chip').textContent(), /out of touch/);

  // Back again: connected, in touch, and nothing announced a second time.
  const back = Date.now();
  await sshd.start();
  await until('devbox back', async () => {
    const h = await api(server, 'hosts');
    return h[0].state === 'connected' && h[0].last_ms > back;
  });
  await page.waitForFunction((id) => !document.querySelector(`.desk-card[data-id="${id}"][data-host]`)?.classList.contains('out-of-touch'), remote);
  // A notification would have come with the list the host sent again; give
  // it the time of one publication more before looking.
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(await page.evaluate(() => window.__notes.length), 1);
});
