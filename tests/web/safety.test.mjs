// What `serve` lets through and what it refuses, request by request, against
// the real server on a free loopback port.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import { bearer, openSocket, rawRequest, request, startServe, tempDir, writeLine } from './support.mjs';

// Standard error may arrive after the start line, and on a busy machine
// well after it: asked every 20 ms, for up to 10 s.
async function waitFor(ok) {
  const end = Date.now() + 10_000;
  while (!ok() && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
  assert.ok(ok());
}

let server;
before(async () => {
  server = await startServe();
  writeLine(server.home, '11111111-2222-4333-8444-555555555555', '/tmp/th-serve-project');
});
after(async () => {
  await server?.stop();
  if (server) fs.rmSync(server.home, { recursive: true, force: true });
});

test('the start line carries the bound port and a fresh 256-bit token', async () => {
  assert.notEqual(server.port, 0);
  assert.match(server.token, /^[0-9a-f]{64}$/);
  const again = await startServe();
  try {
    assert.notEqual(again.token, server.token);
  } finally {
    await again.stop();
    fs.rmSync(again.home, { recursive: true, force: true });
  }
  // The token is printed once, in the start line, and nowhere else.
  assert.ok(!server.stderr.includes(server.token));
});

test('credentials, address, origin and path: refused or let through', async () => {
  const s = server;
  const cookieOf = async () => {
    const r = await request(s, { path: `/?token=${s.token}` });
    return r.headers['set-cookie'].split(';')[0];
  };
  const cookie = await cookieOf();
  const ws = (headers) => ({ method: 'GET', path: '/ws', headers: { Upgrade: 'websocket', Connection: 'Upgrade', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', 'Sec-WebSocket-Version': '13', ...headers } });
  const cases = [
    ['no credentials', { path: '/' }, 401],
    ['no credentials, API', { path: '/api/fleet' }, 401],
    ['wrong bearer', { headers: { Authorization: 'Bearer ' + 'x'.repeat(64) } }, 401],
    ['bearer one character short', { headers: { Authorization: `Bearer ${s.token.slice(0, -1)}` } }, 401],
    ['wrong token in the address', { path: '/?token=nope' }, 401],
    ['wrong cookie', { headers: { Cookie: `${cookie.split('=')[0]}=${'0'.repeat(64)}` } }, 401],
    ['cookie of another port', { headers: { Cookie: `tinkerholt-1=${cookie.split('=')[1]}` } }, 401],
    ['token in the address', { path: `/?token=${s.token}` }, 303],
    ['cookie', { headers: { Cookie: cookie } }, 200],
    ['bearer', { path: '/api/fleet', headers: bearer(s) }, 200],
    ['lower-case scheme', { path: '/api/fleet', headers: { Authorization: `bearer ${s.token}` } }, 200],
    ['foreign Host', { headers: { ...bearer(s), Host: `evil.example:${s.port}` } }, 403],
    ['rebound name, own port', { headers: { ...bearer(s), Host: `attacker.test:${s.port}` } }, 403],
    ['loopback Host, other port', { headers: { ...bearer(s), Host: `127.0.0.1:${s.port + 1}` } }, 403],
    ['Host without port', { headers: { ...bearer(s), Host: '127.0.0.1' } }, 403],
    ['localhost Host', { headers: { ...bearer(s), Host: `localhost:${s.port}` } }, 200],
    ['[::1] Host', { headers: { ...bearer(s), Host: `[::1]:${s.port}` } }, 200],
    ['foreign Host before any token check', { path: `/?token=${s.token}`, headers: { Host: `evil.example:${s.port}` } }, 403],
    ['read with a foreign Origin', { path: '/api/fleet', headers: { ...bearer(s), Origin: 'http://evil.example' } }, 403],
    ['command with a foreign Origin', { method: 'POST', path: '/api/fleet', headers: { ...bearer(s), Origin: 'http://evil.example' } }, 403],
    ['command without an Origin', { method: 'POST', path: '/api/fleet', headers: bearer(s) }, 403],
    ['command with its own Origin', { method: 'POST', path: '/api/fleet', headers: { ...bearer(s), Origin: s.origin } }, 405],
    ['WebSocket, foreign Origin', ws({ ...bearer(s), Origin: 'http://evil.example' }), 403],
    ['WebSocket, no Origin', ws(bearer(s)), 403],
    ['WebSocket, no credentials', ws({ Origin: s.origin }), 401],
    ['oversized body', { method: 'POST', path: '/api/fleet', headers: { ...bearer(s), Origin: s.origin, 'Content-Length': String(2 << 20) } }, 413],
    ['body without a length', { method: 'POST', path: '/api/fleet', headers: { ...bearer(s), Origin: s.origin, 'Transfer-Encoding': 'chunked' } }, 411],
    ['embedded file', { path: '/main.js', headers: bearer(s) }, 200],
    ['unknown file', { path: '/nope.js', headers: bearer(s) }, 404],
    ...[
      '/../../../../etc/passwd',
      '/assets/../../etc/passwd',
      '/%2e%2e/%2e%2e/etc/passwd',
      '/assets%2Fx',
      '/..%5c..%5cetc%5cpasswd',
      '/assets//x',
      '/etc/passwd',
    ].map((p) => [`path ${p}`, { path: p, headers: bearer(s) }, 404]),
    // Malformed escapes and an escaped NUL or slash next to dots are turned
    // away by the HTTP library before any handler runs.
    ...['/index.html%00', '/%00', '/assets%2f..%2findex.html', '/%', '/%zz'].map((p) => [
      `path ${p}`,
      { path: p, headers: bearer(s) },
      [400, 404],
    ]),
    // Plain dot segments are resolved by the URL rules (as a browser does
    // before sending); what remains is still a name inside the page.
    ...['/assets/../index.html', '/./index.html'].map((p) => [`path ${p}`, { path: p, headers: bearer(s) }, 200]),
  ];
  const wrong = [];
  for (const [name, req, want] of cases) {
    const r = await request(s, req);
    if (![want].flat().includes(r.status)) wrong.push(`${name}: got ${r.status}, want ${want}`);
  }
  assert.deepEqual(wrong, []);
});

test('the token in the address becomes a strict cookie and leaves the address', async () => {
  const r = await request(server, { path: `/?token=${server.token}` });
  assert.equal(r.status, 303);
  assert.equal(r.headers.location, '/');
  assert.match(r.headers['set-cookie'], new RegExp(`^tinkerholt-${server.port}=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Strict$`));
  // A refusal says nothing about which part was wrong.
  const a = await request(server, { path: '/?token=nope' });
  const b = await request(server, { headers: { Authorization: 'Bearer nope' } });
  assert.equal(a.body, b.body);
});

test('a browser refused the page is told what to do; nothing of its request comes back', async () => {
  const cases = [
    ['no key', { path: '/' }, 'The server restarted with a new address — open the link it printed'],
    ['an old key, in Japanese', { path: '/?token=%3Cb%3Eold%3C%2Fb%3E', headers: { 'Accept-Language': 'en-US,ja;q=0.5' } }, 'サーバーが新しいアドレスで再起動しました'],
    ['an old cookie', { path: '/index.html?q=%3Ci%3Ex%3C%2Fi%3E', headers: { Cookie: `tinkerholt-${server.port}=${'0'.repeat(64)}`, 'Accept-Language': 'fr' } }, 'open the link it printed'],
  ];
  for (const [name, req, hint] of cases) {
    const r = await request(server, req);
    assert.equal(r.status, 401, name);
    assert.match(r.headers['content-type'], /^text\/html; charset=utf-8$/, name);
    assert.ok(r.body.includes(hint), `${name}: ${r.body}`);
    assert.ok(!/<script|<b>|<i>|old|x<\/i>/.test(r.body.replace('TINKERHOLT', '')), `${name}: ${r.body}`);
    assert.match(r.headers['content-security-policy'], /default-src 'self'/, name);
  }
  // Scripts, commands and the WebSocket still get the bare status.
  const api = await request(server, { path: '/api/fleet' });
  assert.equal(api.body, 'Unauthorized\n');
});

test('answers carry the page policy and are never cached', async () => {
  for (const p of ['/', '/api/fleet', '/nope']) {
    const r = await request(server, { path: p, headers: bearer(server) });
    assert.match(r.headers['content-security-policy'], /frame-ancestors 'none'/);
    assert.match(r.headers['content-security-policy'], /default-src 'self'/);
    assert.equal(r.headers['x-content-type-options'], 'nosniff');
    assert.equal(r.headers['referrer-policy'], 'no-referrer');
    assert.equal(r.headers['cache-control'], 'no-store');
  }
  const page = await request(server, { path: '/bridge.js', headers: bearer(server) });
  assert.match(page.body, /WebSocket/, 'the browser gets its own bridge');
});

// The address is printed once the first look is published: a script that
// asks at once never mistakes "not looked yet" for "no sessions".
test('/api/fleet right after the start-up line holds the sessions', async () => {
  const home = tempDir('th-serve-first-');
  try {
    for (let i = 0; i < 12; ++i) {
      writeLine(home, `eeeeeeee-0000-4000-8000-0000000000${String(i).padStart(2, '0')}`, `/tmp/th-first/p${i}`);
    }
    for (let run = 0; run < 3; ++run) {
      const s = await startServe({ home });
      try {
        const r = await request(s, { path: '/api/fleet', headers: bearer(s) });
        assert.equal(JSON.parse(r.body).length, 12, `run ${run}`);
      } finally {
        await s.stop();
      }
    }
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
});

test('/api/fleet answers the fleet as JSON', async () => {
  const r = await request(server, { path: '/api/fleet', headers: bearer(server) });
  assert.equal(r.status, 200);
  assert.match(r.headers['content-type'], /^application\/json/);
  const fleet = JSON.parse(r.body);
  assert.ok(Array.isArray(fleet));
});

test('oversized headers are refused', async () => {
  const r = await request(server, { headers: { ...bearer(server), 'X-Big': 'a'.repeat(200 * 1024) } });
  assert.ok(r.status >= 400 || r.status === 0, `got ${r.status}`);
});

test('at most 32 tabs; a tab that never reads holds up nobody', async () => {
  const stuck = await openSocket(server, {}, { read: false });
  assert.equal(stuck.status, 101);
  const open = [stuck];
  try {
    while (open.length < 32) {
      const c = await openSocket(server);
      assert.equal(c.status, 101);
      open.push(c);
    }
    const extra = await openSocket(server);
    assert.equal(extra.status, 503);

    // A change reaches every reading tab while the stuck one sits there.
    const id = 'aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee';
    const readers = open.slice(1);
    writeLine(server.home, id, '/tmp/th-serve-stuck');
    const seen = (m) => m.t === 'event' && m.event === 'fleet-update' && m.payload.some((s) => s.session_id === id);
    await Promise.all(readers.map((c) => c.next(seen)));
  } finally {
    for (const c of open) c.close();
  }
  // Places free up as tabs close.
  let again;
  for (let i = 0; i < 50; ++i) {
    again = await openSocket(server);
    if (again.status === 101) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(again.status, 101);
  again.close();
});

test('a tab that does not acknowledge holds one event; then it gets the newest of each kind', async () => {
  const c = await openSocket(server, {}, { ack: false });
  try {
    await c.next((m) => m.t === 'event');
    const ids = [0, 1, 2].map((i) => `cccccccc-0000-4000-8000-00000000000${i}`);
    for (const id of ids) {
      writeLine(server.home, id, `/tmp/th-serve-slow/p${id.at(-1)}`);
      await new Promise((r) => setTimeout(r, 1200));
    }
    assert.equal(c.messages.length, 0, 'sent more before the acknowledgement');
    // What waited is one message per kind, the fleet among them holding
    // every change, not one message per change.
    let fleet = null;
    for (let n = 0; !fleet; ++n) {
      assert.ok(n < 4, 'more messages than kinds of event');
      c.ack();
      const m = await c.next((x) => x.t === 'event');
      if (m.event === 'fleet-update') fleet = m.payload;
    }
    assert.deepEqual(ids.filter((id) => fleet.some((s) => s.session_id === id)), ids);
  } finally {
    c.close();
  }
});

test('commands run over the socket; unknown ones are rejected', async () => {
  const c = await openSocket(server);
  try {
    c.send(JSON.stringify({ id: 1, cmd: 'refresh', args: {} }));
    assert.deepEqual(await c.next((m) => m.t === 'reply'), { t: 'reply', id: 1, ok: true, value: null });
    c.send(JSON.stringify({ id: 2, cmd: 'rm_rf', args: {} }));
    const r = await c.next((m) => m.t === 'reply');
    assert.equal(r.ok, false);
    assert.match(r.value, /unknown command/);
    // Opening an address is the browser's job: nothing opens here.
    c.send(JSON.stringify({ id: 3, cmd: 'open_external', args: { url: 'https://example.com/' } }));
    assert.equal((await c.next((m) => m.t === 'reply')).ok, true);
    // The refresh button's purge says how many finished sessions went, so
    // the page can tell.
    c.send(JSON.stringify({ id: 4, cmd: 'purge_stale', args: {} }));
    const purged = await c.next((m) => m.t === 'reply');
    assert.equal(purged.ok, true);
    assert.ok(Number.isInteger(purged.value) && purged.value >= 0, JSON.stringify(purged));
  } finally {
    c.close();
  }
});

test('listening: a port in use or a bad address is one line and status 1', async () => {
  for (const listen of [`127.0.0.1:${server.port}`, 'example.com:80', '127.0.0.1', '127.0.0.1:99999']) {
    const home = tempDir('th-serve-bad-');
    try {
      await assert.rejects(startServe({ home, args: ['--listen', listen] }), (err) => {
        const m = /exited with (\d+): (.*)$/s.exec(err.message);
        assert.ok(m, err.message);
        assert.equal(m[1], '1', listen);
        assert.equal(m[2].trim().split('\n').length, 1, m[2]);
        return true;
      });
    } finally {
      fs.rmSync(home, { recursive: true, force: true });
    }
  }
});

// A burst of connects must not overflow the queue of connections not yet
// accepted: each one that does waits a second for its retry.
test('the listen queue is as long as the system allows', () => {
  const most = Number(fs.readFileSync('/proc/sys/net/core/somaxconn', 'utf8'));
  // For a listening socket, ss shows the queue's length as Send-Q.
  const line = execFileSync('ss', ['-Hltn', `sport = :${server.port}`], { encoding: 'utf8' }).trim();
  assert.equal(Number(line.split(/\s+/)[2]), most, line);
});

test('a fixed token from the environment; SIGINT ends the server with status 0', async () => {
  const token = 'fixed-token-for-tests-0123456789abcdef';
  const s = await startServe({ env: { TINKERHOLT_TOKEN: token } });
  try {
    assert.equal(s.token, token);
    const r = await request(s, { path: '/api/fleet', headers: { Authorization: `Bearer ${token}` } });
    assert.equal(r.status, 200);
    s.proc.kill('SIGINT');
    assert.deepEqual(await s.exited, { code: 0, signal: null });
  } finally {
    await s.stop();
    fs.rmSync(s.home, { recursive: true, force: true });
  }
  // Too short to be a secret: a random one is used instead, with a note.
  const weak = await startServe({ env: { TINKERHOLT_TOKEN: 'short' } });
  try {
    assert.notEqual(weak.token, 'short');
    await waitFor(() => /TINKERHOLT_TOKEN/.test(weak.stderr));
  } finally {
    await weak.stop();
    fs.rmSync(weak.home, { recursive: true, force: true });
  }
});

test('a non-loopback address warns and still wants the token', async () => {
  const s = await startServe({ args: ['--listen', '0.0.0.0:0'] });
  try {
    await waitFor(() => /warning/.test(s.stderr));
    assert.ok(!s.stderr.includes(s.token));
    const host = `127.0.0.1:${s.port}`;
    const port = s.port;
    assert.equal((await rawRequest(port, `GET / HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`)).status, 401);
    assert.equal((await rawRequest(port, `GET / HTTP/1.1\r\nHost: evil.example:${port}\r\nAuthorization: Bearer ${s.token}\r\nConnection: close\r\n\r\n`)).status, 403);
  } finally {
    await s.stop();
    fs.rmSync(s.home, { recursive: true, force: true });
  }
});

test('--open hands the printed address to the desktop opener, and says when none opened', async () => {
  const bin = tempDir('th-serve-bin-');
  const opened = `${bin}/opened.txt`;
  const cases = [
    // [xdg-open's script or null for none, what standard error says]
    [`echo "$@" >> ${opened}`, null],
    ['exit 3', 'xdg-open ended with status 3'],
    [null, 'xdg-open: No such file or directory'],
  ];
  for (const [script, said] of cases) {
    fs.rmSync(`${bin}/xdg-open`, { force: true });
    if (script) fs.writeFileSync(`${bin}/xdg-open`, `#!/bin/sh\n${script}\n`, { mode: 0o755 });
    const PATH = script ? `${bin}:${process.env.PATH}` : bin;
    const s = await startServe({ env: { PATH }, args: ['--listen', '127.0.0.1:0', '--open'] });
    try {
      if (said) {
        await waitFor(() => s.stderr.includes('\n') || s.stderr.length > 200);
        assert.equal(s.stderr, `tinkerholt: could not open a browser (${said}); open the address above yourself\n`);
      } else {
        // The opener's shell makes the file before it writes the line.
        const line = () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8') : '');
        await waitFor(() => line().endsWith('\n'));
        assert.equal(line().trim(), s.url);
        assert.equal(s.stderr, '');
      }
    } finally {
      await s.stop();
      fs.rmSync(s.home, { recursive: true, force: true });
    }
  }
  fs.rmSync(bin, { recursive: true, force: true });
});
