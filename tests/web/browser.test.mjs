// The village in Debian's Chromium against the real `serve`, with a home
// folder of generated transcripts, fake agents and a local usage service.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { Tmux, startAgent, startWebServer } from '../desktop/features-support.mjs';
import { startServe, tempDir, writeLine } from './support.mjs';

let browser;
before(async () => {
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});
after(() => browser?.close());

const assistantText = (text) => ({ type: 'assistant', message: { role: 'assistant', content: [{ type: 'text', text }] } });
const assistantTool = (name) => ({
  type: 'assistant',
  message: { role: 'assistant', content: [{ type: 'tool_use', id: 'toolu_1', name, input: {} }] },
});

async function serveWithCleanup(t, options) {
  const server = await startServe(options);
  t.after(async () => {
    await server.stop();
    fs.rmSync(server.home, { recursive: true, force: true });
  });
  return server;
}

// A browser tab at the printed address; notifications are recorded in
// `window.__notes` instead of shown.
async function openTab(context, url) {
  const page = await context.newPage();
  await page.addInitScript(() => {
    window.__notes = [];
    class Recorder {
      static permission = 'granted';
      static requestPermission() { return Promise.resolve('granted'); }
      constructor(title, options) { window.__notes.push({ title, body: options.body, tag: options.tag }); }
    }
    window.Notification = Recorder;
  });
  await page.goto(url);
  return page;
}

test('village, live changes, title count, bell, language, notifications, restarts', async (t) => {
  const home = tempDir('th-web-');
  const a = '0a0a0a0a-1111-4222-8333-444444444444';
  const b = '0b0b0b0b-1111-4222-8333-444444444444';
  writeLine(home, a, '/tmp/th-web/alpha');
  writeLine(home, b, '/tmp/th-web/beta');
  let server = await serveWithCleanup(t, { home });

  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await openTab(context, server.url);
  // The token went into a cookie and out of the address.
  assert.equal(new URL(page.url()).search, '');
  const card = (id) => page.locator(`.desk-card[data-id="${id}"]`);
  await card(a).waitFor();
  await card(b).waitFor();
  assert.equal(await page.title(), 'Tinkerholt');
  assert.ok(await page.locator('#bell-btn').isVisible());

  // A line appended to a transcript changes its card.
  writeLine(home, a, '/tmp/th-web/alpha', assistantTool('Bash'));
  await page.waitForFunction((id) => document.querySelector(`.desk-card[data-id="${id}"]`)?.dataset.state === 'working', a);

  // A second tab; then one session turns to waiting: the title counts it and
  // the browser shows one notification, whichever tab gets there first.
  const second = await openTab(context, server.origin + '/');
  await second.locator(`.desk-card[data-id="${b}"]`).waitFor();
  // Each tab's refresh on load announces whatever waits at that moment; one
  // more call behind it on the same socket makes sure that one is done.
  await second.evaluate(() => window.bridge.invoke('refresh'));
  await page.locator('#lang-switch [data-lang="en"]').click();
  await page.waitForFunction(() => document.getElementById('conn').textContent.includes('Watching'));
  writeLine(home, b, '/tmp/th-web/beta', assistantText('All done.'));
  await page.waitForFunction(() => document.title === '(1) Tinkerholt');
  await second.waitForFunction(() => document.title === '(1) Tinkerholt');
  const notes = async () => [...(await page.evaluate(() => window.__notes)), ...(await second.evaluate(() => window.__notes))];
  for (let i = 0; i < 50 && (await notes()).length === 0; ++i) await page.waitForTimeout(100);
  await page.waitForTimeout(500);
  const shown = await notes();
  assert.equal(shown.length, 1, JSON.stringify(shown));
  assert.match(shown[0].body, /beta/);
  // The language switch kept the count in the title.
  await page.locator('#lang-switch [data-lang="ja"]').click();
  await page.waitForFunction(() => document.getElementById('conn').textContent.includes('監視中'));
  assert.equal(await page.title(), '(1) Tinkerholt');
  await second.close();

  // The server goes away: the status bar says so, and the cards, counts and
  // title are marked as not current. It comes back on the same port with
  // the token it keeps, and the page carries on by itself.
  const { port, token } = server;
  await server.stop();
  await page.waitForFunction(() => document.getElementById('conn').textContent.includes('接続が切れました'));
  assert.equal(await page.title(), 'Tinkerholt（接続なし）');
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('offline')), true);
  const c = '0c0c0c0c-1111-4222-8333-444444444444';
  writeLine(home, c, '/tmp/th-web/gamma');
  const listen = ['--listen', `127.0.0.1:${port}`];
  server = await serveWithCleanup(t, { home, args: listen });
  assert.equal(server.token, token, 'the token is kept across a restart');
  await card(c).waitFor({ timeout: 30000 });
  await page.waitForFunction(() => document.getElementById('conn').textContent.includes('監視中'));
  await page.waitForFunction(() => document.title === '(1) Tinkerholt');
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('offline')), false);

  // A new token: the tab says so in words instead of retrying for ever, and
  // once the printed link is opened (in any tab) it carries on by itself.
  await server.stop();
  server = await serveWithCleanup(t, { home, args: [...listen, '--new-token'] });
  assert.notEqual(server.token, token);
  await page.waitForFunction(() => document.getElementById('conn').textContent.includes('新しいアドレスで再起動しました'), null, { timeout: 30000 });
  assert.equal(await page.title(), 'Tinkerholt（接続なし）');
  await page.locator('#lang-switch [data-lang="en"]').click();
  await page.waitForFunction(
    () => document.getElementById('conn').textContent === '○ The server restarted with a new address — open the link it printed',
  );
  // Reloaded, such a tab gets a small page with the same hint, not a bare
  // "Unauthorized"; the reader's language comes from the browser.
  for (const [locale, hint] of [
    ['ja-JP', 'サーバーが新しいアドレスで再起動しました — 表示されたリンクを開いてください'],
    ['en-US', 'The server restarted with a new address — open the link it printed'],
  ]) {
    const reader = await browser.newContext({ locale });
    await reader.addCookies(await context.cookies());
    const stale = await reader.newPage();
    const blocked = [];
    stale.on('console', (m) => m.type() === 'error' && blocked.push(m.text()));
    const answer = await stale.goto(`http://127.0.0.1:${port}/`);
    assert.equal(answer.status(), 401);
    assert.equal(await stale.locator('#hint').textContent(), hint);
    assert.equal(await stale.locator('script').count(), 0);
    assert.equal(await stale.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(17, 19, 26)');
    assert.deepEqual(blocked.filter((e) => !e.includes('401')), [], 'the page policy blocked part of it');
    await reader.close();
  }
  const fresh = await openTab(context, server.url);
  await fresh.locator(`.desk-card[data-id="${c}"]`).waitFor();
  await page.waitForFunction(() => document.getElementById('conn').textContent.includes('Watching'), null, { timeout: 30000 });
  // The stream says "Watching" as soon as it opens; the count follows with
  // the first fleet it brings.
  await page.waitForFunction(() => document.title === '(1) Tinkerholt');
});

test('a click on a tmux-hosted agent focuses its pane on the server', async (t) => {
  const root = tempDir('th-web-focus-');
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const [sock, shop, lab, home] = ['sock', 'shop', 'lab', 'home'].map((d) => path.join(root, d));
  for (const d of [sock, shop, lab, home]) fs.mkdirSync(d);
  const tmux = new Tmux(sock);
  t.after(() => tmux.stop());
  tmux.start('-s', 'th', '-x', '80', '-y', '24', '-c', shop, 'sleep', '600');
  tmux.run('new-window', '-d', '-t', 'th:', '-c', lab, 'sleep', '600');
  const where = () => tmux.run('display-message', '-p', '-t', 'th', '#{window_index}.#{pane_index}');

  const id = '2f6d0c4e-9a1b-4c7d-8e2f-5a6b7c8d9e0f';
  const agent = await startAgent(['--session-id', id], {
    cwd: lab,
    env: { PATH: process.env.PATH, TMUX: tmux.tmuxVar, PWD: lab },
  });
  t.after(() => agent.stop());
  writeLine(home, id, lab);
  const server = await serveWithCleanup(t, { home, env: { TMUX_TMPDIR: sock } });

  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await openTab(context, server.url);
  const card = page.locator(`.desk-card[data-id="${id}"]`);
  await page.waitForFunction((i) => {
    const s = document.querySelector(`.desk-card[data-id="${i}"]`)?.dataset.state;
    return s && s !== 'dormant';
  }, id);
  assert.equal(where(), '0.0');
  await card.click();
  await page.waitForFunction(() => document.getElementById('toast')?.dataset.show === '1');
  assert.equal(await page.locator('#toast').getAttribute('data-ok'), '1');
  assert.equal(where(), '1.0');
});

test('the usage bar fills from the usage service', async (t) => {
  const inAnHour = new Date(Date.now() + 3600e3).toISOString();
  const usage = await startWebServer({
    '/api/oauth/usage': {
      body: { five_hour: { utilization: 81, resets_at: inAnHour }, seven_day: { utilization: 40.4, resets_at: inAnHour } },
    },
  });
  t.after(() => usage.close());
  const home = tempDir('th-web-usage-');
  const creds = path.join(home, '.claude', '.credentials.json');
  fs.mkdirSync(path.dirname(creds), { recursive: true });
  fs.writeFileSync(creds, JSON.stringify({ claudeAiOauth: { accessToken: 't0k' } }), { mode: 0o600 });
  const server = await serveWithCleanup(t, { home, env: { TINKERHOLT_USAGE_ORIGIN: usage.origin } });

  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await openTab(context, server.url);
  await page.locator('#lang-switch [data-lang="en"]').click();
  await page.waitForFunction(() => document.querySelectorAll('#usagebar .ub-pct').length === 2);
  const pct = await page.locator('#usagebar .ub-pct').allTextContents();
  assert.deepEqual(pct, ['19% left', '60% left']);
  assert.ok(!server.stderr.includes('t0k'));
});

test('the update button opens the download page in a new tab here, nothing on the server', async (t) => {
  const site = await startWebServer();
  t.after(() => site.close());
  site.routes['/latest.json'] = { body: { version: '99.0.0', url: `${site.origin}/dl` } };
  site.routes['/dl'] = { body: {} };
  // An opener on the server's side that records being asked.
  const bin = tempDir('th-web-bin-');
  t.after(() => fs.rmSync(bin, { recursive: true, force: true }));
  const opened = path.join(bin, 'opened.txt');
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\necho "$@" >> ${opened}\n`, { mode: 0o755 });
  const server = await serveWithCleanup(t, {
    env: { TINKERHOLT_WEBSITE_ORIGIN: site.origin, PATH: `${bin}:${process.env.PATH}` },
  });

  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await openTab(context, server.url);
  const button = page.locator('#update-btn');
  await button.waitFor({ state: 'visible' });
  const popup = context.waitForEvent('page');
  await button.click();
  const tab = await popup;
  await tab.waitForLoadState();
  assert.equal(tab.url(), `${site.origin}/dl`);
  assert.ok(site.requests.some((r) => r.url === '/dl'));
  assert.ok(!fs.existsSync(opened), 'the server opened the address itself');
});

// The language belongs to each tab: a click on an agent that has ended is
// answered in the clicking tab's language, whatever the other tab reads.
test('two tabs in different languages each get their own toast texts', async (t) => {
  const home = tempDir('th-web-lang-');
  const id = '0d0d0d0d-1111-4222-8333-444444444444';
  writeLine(home, id, '/tmp/th-web/delta');
  const server = await serveWithCleanup(t, { home });
  const context = await browser.newContext();
  t.after(() => context.close());
  const ja = await openTab(context, server.url);
  const en = await openTab(context, server.origin + '/');
  await ja.locator('#lang-switch [data-lang="ja"]').click();
  await en.locator('#lang-switch [data-lang="en"]').click();
  const toastAfterClick = async (page) => {
    await page.locator(`.desk-card[data-id="${id}"]`).click();
    await page.waitForFunction(() => document.getElementById('toast')?.dataset.show === '1');
    return page.locator('#toast').textContent();
  };
  // Interleaved, so each answer follows the other tab's switch.
  assert.match(await toastAfterClick(en), /Couldn't find the matching claude process/);
  assert.match(await toastAfterClick(ja), /claude プロセスが見つかりません/);
  assert.match(await toastAfterClick(en), /Couldn't find/);

  // Two browsers (each shows its own notifications), one tab each: the
  // session turning waiting is announced to each in its tab's language.
  await en.close();
  const other = await browser.newContext();
  t.after(() => other.close());
  const en2 = await openTab(other, server.url);
  await en2.locator('#lang-switch [data-lang="en"]').click();
  await en2.locator(`.desk-card[data-id="${id}"]`).waitFor();
  // The page's own refresh on load announces what waits then; let it pass.
  for (const p of [ja, en2]) await p.evaluate(() => window.bridge.invoke('refresh'));
  writeLine(home, id, '/tmp/th-web/delta', assistantText('Over to you.'));
  const notes = async (p) => {
    for (let i = 0; i < 100; ++i) {
      const got = await p.evaluate(() => window.__notes);
      if (got.length) return got;
      await p.waitForTimeout(100);
    }
    return [];
  };
  assert.match((await notes(ja))[0]?.body ?? '', /delta が手を止めて待っています/);
  assert.match((await notes(en2))[0]?.body ?? '', /delta is waiting for you/);
});
