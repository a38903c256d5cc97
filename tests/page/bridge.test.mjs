// The desktop bridge.js on its own, against a recording stand-in for the
// WebKit message channel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const SOURCE = fs.readFileSync(
  path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../src/bridge.js'), 'utf8');

function load() {
  const sent = [];
  const window = {
    webkit: { messageHandlers: { tinkerholt: { postMessage: (m) => sent.push(JSON.parse(m)) } } },
  };
  const errors = [];
  const context = vm.createContext({
    window,
    setTimeout,
    TextEncoder,
    console: { error: (...a) => errors.push(a.join(' ')) },
  });
  vm.runInContext(SOURCE, context);
  return { bridge: window.bridge, shell: window.__tinkerholtShell, sent, errors };
}

const tick = () => new Promise((r) => setTimeout(r, 5));
// Values made inside the script's own realm, compared by content.
const plain = (v) => JSON.parse(JSON.stringify(v));

test('announces itself, then routes each reply to its own call', async () => {
  const { bridge, shell, sent } = load();
  assert.deepEqual(plain(sent[0]), { type: 'ready' });

  const a = bridge.invoke('refresh');
  const b = bridge.invoke('focus_session', { sessionId: 's', cwd: '' });
  const [ma, mb] = sent.slice(1);
  assert.deepEqual(mb, { id: mb.id, cmd: 'focus_session', args: { sessionId: 's', cwd: '' } });
  assert.notEqual(ma.id, mb.id);

  shell.reply(mb.id, false, 'no terminal');
  shell.reply(ma.id, true, null);
  shell.reply(ma.id, true, 'late duplicate'); // ignored: each call settles once
  assert.equal(await a, null);
  await assert.rejects(b, (e) => e === 'no terminal');
  assert.deepEqual(sent[1].args, {}); // no arguments still sends an object
});

test('events wait for their first listener, in order, and listeners are isolated', async () => {
  const { bridge, shell, errors } = load();
  shell.event('fleet-update', [1]);
  shell.event('fleet-update', [2]);
  shell.event('usage-update', { u: 1 });

  const got = [];
  bridge.listen('fleet-update', () => {
    throw new Error('broken listener');
  });
  bridge.listen('fleet-update', (e) => got.push(e));
  await tick();
  // The queued [1] and [2] went to the first listener (which threw on both);
  // its failures must not keep [3] from the second.
  shell.event('fleet-update', [3]);
  assert.deepEqual(plain(got), [{ event: 'fleet-update', payload: [3] }]);
  assert.equal(errors.length, 3);

  const usage = [];
  const stop = bridge.listen('usage-update', (e) => usage.push(e.payload));
  await tick();
  stop();
  shell.event('usage-update', { u: 2 });
  assert.deepEqual(plain(usage), [{ u: 1 }]);
});

test('a call too large for the back end is refused here, so its promise settles', async () => {
  const { bridge, sent } = load();
  const before = sent.length;
  // Multi-byte text: under the limit in UTF-16 units, over it in UTF-8 bytes.
  await assert.rejects(bridge.invoke('set_lang', { lang: 'é'.repeat(600000) }), /too large/);
  assert.equal(sent.length, before);
  bridge.invoke('set_lang', { lang: 'é'.repeat(1000) });
  assert.equal(sent.length, before + 1);
});

test('a reloaded page numbers its calls apart from the page before it', async () => {
  const before = load();
  before.bridge.invoke('check_update');
  before.bridge.invoke('refresh');
  await tick();
  const after = load();
  const late = after.bridge.invoke('refresh');
  const oldId = before.sent[2].id;
  assert.ok(after.sent[1].id > oldId);
  // The old page's reply lands in the new page: it must not settle its call.
  after.shell.reply(oldId, true, 'for the old page');
  after.shell.reply(after.sent[1].id, true, null);
  assert.equal(await late, null);
});

test('a payload named again reaches listeners as the same value, and nothing before a first one', async () => {
  const { bridge, shell } = load();
  const got = [];
  bridge.listen('fleet-update', (e) => got.push(e.payload));
  shell.again('fleet-update');
  const list = [{ session_id: 'a' }];
  shell.event('fleet-update', list);
  shell.again('fleet-update');
  shell.again('usage-update');
  assert.equal(got.length, 2);
  assert.equal(got[0], list);
  assert.equal(got[1], list);
});

test('a patch rebuilds the list from the last one, keeping unchanged elements as the same values', () => {
  const { bridge, shell } = load();
  const got = [];
  bridge.listen('fleet-update', (e) => got.push(e.payload));
  shell.patch('fleet-update', [0]); // nothing to patch yet: dropped
  const a = { session_id: 'a' };
  const b = { session_id: 'b' };
  shell.event('fleet-update', [a, b]);
  const c = { session_id: 'c' };
  shell.patch('fleet-update', [1, c, 0]);
  assert.equal(got.length, 2);
  assert.equal(got[1][0], b);
  assert.equal(got[1][1], c);
  assert.equal(got[1][2], a);
  // Later patches refer to the rebuilt list.
  shell.patch('fleet-update', [1]);
  assert.equal(got[2][0], c);
});
