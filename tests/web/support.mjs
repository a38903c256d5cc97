// Runs the real `tinkerholt serve` with a home folder of its own and talks to
// it the way browsers and scripts do: raw HTTP requests, so every header is
// the test's choice, and a small WebSocket client.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, '../..');
// Another build folder (the one without the desktop window) can be tested too.
export const BUILD = process.env.TINKERHOLT_BUILD_DIR
  ? path.resolve(ROOT, process.env.TINKERHOLT_BUILD_DIR)
  : path.join(ROOT, 'build');
export const BIN = path.join(BUILD, 'tinkerholt');

// Nothing listens here: services a test does not provide fail at once.
const NOWHERE = 'http://127.0.0.1:9';

export function tempDir(prefix) {
  return fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
}

// One transcript line for `id` in the folder Claude Code uses for `cwd`;
// appends when the file is there already. Returns the file's path.
export function writeLine(home, id, cwd, line = {}) {
  const dir = path.join(home, '.claude', 'projects', cwd.replace(/[^A-Za-z0-9]/g, '-'));
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `${id}.jsonl`);
  const entry = {
    type: 'user',
    sessionId: id,
    cwd,
    timestamp: new Date().toISOString(),
    message: { role: 'user', content: 'hello' },
    ...line,
  };
  fs.appendFileSync(file, JSON.stringify(entry) + '\n');
  return file;
}

// Starts `serve` and resolves once it printed its address. `home` is made
// when not given; `args` go after `serve`.
export async function startServe({ home, env = {}, args = ['--listen', '127.0.0.1:0'] } = {}) {
  home ??= tempDir('th-serve-');
  fs.mkdirSync(path.join(home, '.claude', 'projects'), { recursive: true });
  const proc = spawn(BIN, ['serve', ...args], {
    env: {
      PATH: process.env.PATH,
      HOME: home,
      TINKERHOLT_USAGE_ORIGIN: NOWHERE,
      TINKERHOLT_WEBSITE_ORIGIN: NOWHERE,
      TINKERHOLT_USAGE_CACHE: path.join(home, 'usage-cache.json'),
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const server = { proc, home, stdout: '', stderr: '' };
  server.exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  proc.stderr.on('data', (d) => (server.stderr += d));
  const line = await new Promise((resolve, reject) => {
    proc.stdout.on('data', (d) => {
      server.stdout += d;
      const nl = server.stdout.indexOf('\n');
      if (nl >= 0) resolve(server.stdout.slice(0, nl));
    });
    server.exited.then(({ code }) => reject(new Error(`serve exited with ${code}: ${server.stderr}`)));
  });
  const m = /^Tinkerholt is serving at (http:\/\/([^/]+)\/\?token=(\S+))( \(.*\))?$/.exec(line);
  if (!m) throw new Error(`unexpected start line: ${line}`);
  Object.assign(server, {
    line,
    url: m[1],
    host: m[2],
    port: Number(m[2].slice(m[2].lastIndexOf(':') + 1)),
    token: decodeURIComponent(m[3]),
    note: m[4]?.trim() ?? '',
  });
  server.origin = `http://${server.host}`;
  server.stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGTERM');
      await server.exited;
    }
  };
  return server;
}

// Sends `text` as it stands and resolves with the parsed answer once the
// server closes the connection or the answer is complete.
export function rawRequest(port, text, { timeout = 10000 } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let data = Buffer.alloc(0);
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`no answer to ${JSON.stringify(text.slice(0, 60))}`));
    }, timeout);
    const finish = () => {
      clearTimeout(timer);
      socket.destroy();
      resolve(parseResponse(data));
    };
    socket.on('data', (d) => {
      data = Buffer.concat([data, d]);
      const parsed = parseResponse(data);
      if (parsed && parsed.complete) finish();
    });
    socket.on('end', finish);
    socket.on('error', finish);
    socket.write(text);
  });
}

function parseResponse(data) {
  const end = data.indexOf('\r\n\r\n');
  if (end < 0) return { status: 0, raw: data.toString(), complete: false };
  const lines = data.subarray(0, end).toString().split('\r\n');
  const status = Number(lines[0].split(' ')[1]);
  const headers = {};
  for (const l of lines.slice(1)) {
    const i = l.indexOf(':');
    const k = l.slice(0, i).trim().toLowerCase();
    const v = l.slice(i + 1).trim();
    headers[k] = headers[k] ? `${headers[k]}, ${v}` : v;
  }
  const body = data.subarray(end + 4);
  const length = Number(headers['content-length'] ?? NaN);
  return { status, headers, body: body.toString(), complete: body.length >= length || status === 101 };
}

// A request built from parts; Host defaults to the served address.
export function request(server, { method = 'GET', path: p = '/', headers = {}, body = '' } = {}) {
  const all = { Host: server.host, Connection: 'close', ...headers };
  if (body) all['Content-Length'] = Buffer.byteLength(body);
  const head = Object.entries(all)
    .filter(([, v]) => v !== undefined && v !== null)
    .map(([k, v]) => `${k}: ${v}\r\n`)
    .join('');
  return rawRequest(server.port, `${method} ${p} HTTP/1.1\r\n${head}\r\n${body}`);
}

export const bearer = (server) => ({ Authorization: `Bearer ${server.token}` });

// A WebSocket client that does only what a test needs: the handshake with
// chosen headers, text frames from the server, masked text frames to it.
// With `read: false` it never reads its socket, like a stuck browser; with
// `ack: false` it acknowledges events only when told to (`ack()`).
export function openSocket(server, headers = {}, { read = true, ack = true } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(server.port, '127.0.0.1');
    const key = crypto.randomBytes(16).toString('base64');
    const all = {
      Host: server.host,
      Upgrade: 'websocket',
      Connection: 'Upgrade',
      'Sec-WebSocket-Key': key,
      'Sec-WebSocket-Version': '13',
      Origin: server.origin,
      ...bearer(server),
      ...headers,
    };
    const head = Object.entries(all)
      .filter(([, v]) => v !== undefined && v !== null)
      .map(([k, v]) => `${k}: ${v}\r\n`)
      .join('');
    let buffer = Buffer.alloc(0);
    let ws = null;
    const waiters = [];
    socket.on('error', (err) => (ws ? (ws.closed = true) : reject(err)));
    socket.on('close', () => {
      if (ws) ws.closed = true;
      else resolve({ status: parseResponse(buffer)?.status ?? 0, closed: true });
    });
    socket.on('data', (d) => {
      buffer = Buffer.concat([buffer, d]);
      if (!ws) {
        const end = buffer.indexOf('\r\n\r\n');
        if (end < 0) return;
        const res = parseResponse(buffer);
        if (res.status !== 101) {
          resolve({ status: res.status });
          socket.destroy();
          return;
        }
        buffer = buffer.subarray(end + 4);
        ws = makeClient(socket, waiters);
        ws.autoAck = ack;
        if (!read) socket.pause();
        resolve(ws);
      }
      buffer = readFrames(buffer, ws, waiters);
    });
    socket.write(`GET /ws HTTP/1.1\r\n${head}\r\n`);
  });
}

function makeClient(socket, waiters) {
  return {
    status: 101,
    messages: [],
    closed: false,
    send(text) {
      const payload = Buffer.from(text);
      const mask = crypto.randomBytes(4);
      const len = payload.length;
      const header = len < 126 ? Buffer.from([0x81, 0x80 | len]) : Buffer.from([0x81, 0x80 | 126, len >> 8, len & 255]);
      const masked = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]));
      socket.write(Buffer.concat([header, mask, masked]));
    },
    // Resolves with the first message (parsed) that satisfies `pred`,
    // acknowledging events as a page does.
    next(pred = () => true, timeout = 15000) {
      const found = this.messages.find(pred);
      if (found) {
        this.messages.splice(this.messages.indexOf(found), 1);
        return Promise.resolve(found);
      }
      return new Promise((resolve, reject) => {
        const w = { pred, resolve };
        waiters.push(w);
        setTimeout(() => {
          const i = waiters.indexOf(w);
          if (i >= 0) waiters.splice(i, 1);
          reject(new Error('no such message'));
        }, timeout);
      });
    },
    ack() {
      this.send('{"type":"ack"}');
    },
    close() {
      socket.destroy();
    },
  };
}

// An event as the page's bridge has it: a repeat or a patch turned back into
// the whole payload (`via` says how it came), from the last one of its kind.
function rebuilt(ws, msg) {
  ws.last ??= new Map();
  const had = ws.last.get(msg.event);
  let payload = msg.payload;
  if (msg.t === 'again') {
    assert.equal(had?.seq, msg.seq, `a repeat of ${msg.event} that this tab does not have`);
    payload = had.payload;
  } else if (msg.t === 'patch') {
    assert.equal(had?.seq, msg.base, `a patch of ${msg.event} on one this tab does not have`);
    payload = [];
    let at = -1;
    for (const x of msg.refs) {
      if (typeof x !== 'number') payload.push(x);
      else if (x >= 0) payload.push(had.payload[(at = x)]);
      else for (let n = -x; n > 0; --n) payload.push(had.payload[++at]);
    }
  }
  ws.last.set(msg.event, { seq: msg.seq, payload });
  return { t: 'event', event: msg.event, payload, via: msg.t };
}

function readFrames(buffer, ws, waiters) {
  for (;;) {
    if (buffer.length < 2) return buffer;
    const op = buffer[0] & 0x0f;
    let len = buffer[1] & 0x7f;
    let at = 2;
    if (len === 126) {
      if (buffer.length < 4) return buffer;
      len = buffer.readUInt16BE(2);
      at = 4;
    } else if (len === 127) {
      if (buffer.length < 10) return buffer;
      len = Number(buffer.readBigUInt64BE(2));
      at = 10;
    }
    if (buffer.length < at + len) return buffer;
    const payload = buffer.subarray(at, at + len);
    buffer = buffer.subarray(at + len);
    if (op !== 1) continue;
    ws.bytes = (ws.bytes ?? 0) + len;
    let msg = JSON.parse(payload.toString());
    if (['event', 'again', 'patch'].includes(msg.t)) {
      msg = rebuilt(ws, msg);
      if (ws.autoAck) ws.ack();
    }
    const i = waiters.findIndex((w) => w.pred(msg));
    if (i >= 0) waiters.splice(i, 1)[0].resolve(msg);
    else ws.messages.push(msg);
  }
}

// Headless Debian Chromium, as the tests and benchmarks of browser mode use it.
export function launchChromium() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}
