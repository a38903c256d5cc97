// Permission prompts answered from a browser tab over `serve --answers`; and
// `serve` without it, where nothing waits for an answer.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import { launchBrowser } from '../page/support/harness.mjs';
import {
  answerInTurn,
  promptEvent,
  recordedAnswers,
  runHook,
  runtimeDir,
  workingSession,
} from '../desktop/answers-support.mjs';
import { BIN, startServe, tempDir } from './support.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

// A home with a working session and a runtime folder, `serve` on it with
// `args`, and a tab at its address.
async function served(t, name, args) {
  const home = tempDir('th-answers-');
  const run = runtimeDir(home);
  const session = await workingSession(t, home, name);
  const server = await startServe({ home, env: { XDG_RUNTIME_DIR: run }, args: ['--listen', '127.0.0.1:0', ...args] });
  t.after(async () => {
    await server.stop();
    fs.rmSync(home, { recursive: true, force: true });
  });
  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  await page.goto(server.url);
  await page.locator(`.desk-card[data-id="${session.id}"]`).waitFor();
  return { home, server, page, session, env: { HOME: home, XDG_RUNTIME_DIR: run } };
}

test('serve --answers: Allow and Deny in the tab decide the prompt', async (t) => {
  const { home, server, page, session, env } = await served(t, 'forge', ['--answers']);
  assert.equal(server.note, '(answering permission prompts)');
  const front = {
    askText: (id) =>
      page.evaluate((id) => {
        const b = document.querySelector(`[data-id="${id}"] .answer`);
        return b && !b.hidden ? b.querySelector('.ask').textContent : '';
      }, id),
    click: (id, decision) => page.click(`[data-id="${id}"] [data-answer="${decision}"]`),
  };
  await answerInTurn({ bin: BIN, env, session, front });
  assert.equal(await page.locator('#toast').textContent(), "Denied forge's request to run Bash");
  assert.deepEqual(recordedAnswers(home), [
    { answer: 'allow', tool: 'Bash', from: 'browser' },
    { answer: 'deny', tool: 'Bash', from: 'browser' },
  ]);
});

test('serve without --answers: no buttons, and the hook returns at once', async (t) => {
  const { server, page, session, env } = await served(t, 'quiet', []);
  assert.equal(server.note, '');
  const r = await runHook(BIN, env, promptEvent(session, 'make deploy'), ['--timeout=60']).done;
  assert.deepEqual([r.code, r.out, r.err], [0, '', '']);
  assert.ok(r.ms < 2000, `returned in ${r.ms} ms`);
  // The prompt still shows as a wait, with nothing to answer it with.
  await page.waitForFunction((id) => document.querySelector(`[data-id="${id}"]`)?.dataset.state === 'waiting', session.id);
  assert.equal(await page.locator(`[data-id="${session.id}"] .answer`).isHidden(), true);
  const fleet = await (await fetch(`${server.url.split('/?')[0]}/api/fleet`, { headers: { Authorization: `Bearer ${server.token}` } })).json();
  assert.equal(fleet.find((s) => s.session_id === session.id).request_id, '');
});
