// The bridge core with the desktop window's transport (bridge-core.js and
// bridge.js), against a recording stand-in for the WebKit message channel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const SRC = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../src');
const SOURCES = ['bridge-core.js', 'bridge.js'].map((f) => fs.readFileSync(path.join(SRC, f), 'utf8'));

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
  for (const source of SOURCES) vm.runInContext(source, context);
  // What the shell sends, as messages: the same calls the window's shell makes.
  let seq = 0;
  const has = new Map();
  const receive = (msg) => window.__tinkerholtShell.receive(JSON.stringify(msg));
  const shell = {
    reply: (id, ok, value) => receive({ t: 'reply', id, ok, value }),
    event: (event, payload) => {
      has.set(event, ++seq);
      receive({ t: 'event', event, seq, payload });
    },
    again: (event) => receive({ t: 'again', event, seq: has.get(event) ?? 0 }),
    patch: (event, refs) => {
      const base = has.get(event) ?? 0;
      has.set(event, ++seq);
      receive({ t: 'patch', event, seq, base, refs });
    },
    receive,
  };
  return { bridge: window.bridge, shell, sent, errors };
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
  shell.event('fleet-update', [{ session_id: 'a' }]);
  shell.again('fleet-update');
  shell.again('usage-update');
  assert.equal(got.length, 2);
  assert.deepEqual(plain(got[0]), [{ session_id: 'a' }]);
  assert.equal(got[1], got[0]);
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
  assert.deepEqual(plain(got[1]), [b, c, a]);
  assert.equal(got[1][0], got[0][1]);
  assert.equal(got[1][2], got[0][0]);
  // Later patches refer to the rebuilt list.
  shell.patch('fleet-update', [1]);
  assert.equal(got[2][0], got[1][1]);
  // A run: an index, then how many more follow it.
  const d = { session_id: 'd' };
  shell.event('fleet-update', [a, b, c]);
  shell.patch('fleet-update', [d, 0, -2]);
  assert.deepEqual(plain(got[4]), [d, a, b, c]);
  assert.equal(got[4][3], got[3][2]);
});

test('a repeat or a patch of a payload the page does not have asks for it whole', () => {
  const { bridge, shell, sent } = load();
  const got = [];
  bridge.listen('fleet-update', (e) => got.push(e.payload));
  shell.receive({ t: 'event', event: 'fleet-update', seq: 7, payload: [{ session_id: 'a' }] });
  const before = sent.length;
  shell.receive({ t: 'again', event: 'fleet-update', seq: 6 }); // a number it never had
  shell.receive({ t: 'patch', event: 'fleet-update', seq: 9, base: 8, refs: [0] }); // it missed 8
  assert.equal(got.length, 1);
  assert.deepEqual(plain(sent.slice(before)), [
    { type: 'resync', text: 'fleet-update' },
    { type: 'resync', text: 'fleet-update' },
  ]);
  // The whole payload again: delivered, and patches build on it from then on.
  shell.receive({ t: 'event', event: 'fleet-update', seq: 10, payload: [{ session_id: 'b' }] });
  shell.receive({ t: 'patch', event: 'fleet-update', seq: 11, base: 10, refs: [0, { session_id: 'c' }] });
  assert.deepEqual(plain(got.at(-1)), [{ session_id: 'b' }, { session_id: 'c' }]);
});
