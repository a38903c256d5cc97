// Shared helpers for page tests: a static server for src/ on 127.0.0.1 that
// swaps in the test bridge, and a headless Debian Chromium driven by
// playwright-core.
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SRC_DIR = path.resolve(here, '../../../src');
const TEST_BRIDGE = path.join(here, 'fake-bridge.js');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.mp3': 'audio/mpeg',
  '.wav': 'audio/wav',
};

// Serves `root` (default src/). `/bridge.js` is answered with the test bridge
// unless `realBridge` is set. `overrides` maps a URL path to
// {status, body, type} for fault cases (a missing track, say).
export async function startServer({ root = SRC_DIR, realBridge = false, overrides = {} } = {}) {
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let p = decodeURIComponent(url.pathname);
    if (overrides[p]) {
      const o = overrides[p];
      res.writeHead(o.status ?? 200, { 'Content-Type': o.type ?? 'text/plain' });
      res.end(o.body ?? '');
      return;
    }
    if (p === '/') p = '/index.html';
    const file = p === '/bridge.js' && !realBridge ? TEST_BRIDGE : path.join(root, p);
    if (!file.startsWith(root) && file !== TEST_BRIDGE) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await fs.readFile(file);
      res.writeHead(200, {
        'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream',
        'Cache-Control': 'no-store',
      });
      res.end(body);
    } catch {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export const CHROMIUM_PATH = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';

// Headless Chromium with the flags this closed network needs. Extra flags
// (for example the autoplay policy) may be added by a test.
export async function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: CHROMIUM_PATH,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...extraArgs,
    ],
  });
}
