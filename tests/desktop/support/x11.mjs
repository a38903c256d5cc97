// Another client's view of the app's window on a private X display with a
// window manager: find it, minimise it, give it the focus, cover it with a
// window of its own, move the pointer.
import { spawn } from 'node:child_process';
import { before, after } from 'node:test';
import { run, startXvfb } from './app.mjs';

// Debian's own interpreter, where python3-gi and GTK's GDK bindings live.
const PYTHON = '/usr/bin/python3';

// The window manager's client window titled `title`, as a hexadecimal id,
// once it is managed.
export async function windowOf(display, title, { timeout = 10000 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const { stdout } = await run('xprop', ['-display', display, '-root', '_NET_CLIENT_LIST']);
    for (const id of stdout.match(/0x[0-9a-f]+/g) ?? []) {
      const name = await run('xprop', ['-display', display, '-id', id, 'WM_NAME']).catch(() => ({ stdout: '' }));
      if (name.stdout.includes(`= "${title}"`)) return id;
    }
    if (Date.now() > end) throw new Error(`no window titled ${title} on ${display}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Runs Python `code` with `d`, display `display` opened through GDK, and
// `args` after it as sys.argv[2:]: another client's requests.
async function gdk(display, code, ...args) {
  const script = [
    'import sys, gi',
    "gi.require_version('Gdk', '3.0')",
    "gi.require_version('GdkX11', '3.0')",
    'from gi.repository import Gdk, GdkX11',
    'd = Gdk.Display.open(sys.argv[1])',
    code,
    'd.flush()',
  ].join('\n');
  await run(PYTHON, ['-c', script, display, ...args.map(String)]);
}

const windowById = 'GdkX11.X11Window.foreign_new_for_display(d, int(sys.argv[2], 16))';

// Asks the window manager to minimise window `id`, as a task bar would.
export const iconify = (display, id) => gdk(display, `${windowById}.iconify()`, id);

// Asks the window manager to give window `id` the focus, as a task bar
// would.
export const activate = (display, id) => gdk(display, `${windowById}.focus(0)`, id);

// Moves the pointer to (x, y) of the screen, as the user's hand would.
export const pointerTo = (display, x, y) =>
  gdk(display, 'd.get_default_seat().get_pointer().warp(d.get_default_screen(), int(sys.argv[2]), int(sys.argv[3]))', x, y);

// An xterm placed by `place` (its -geometry or -fullscreen arguments),
// which takes the focus as a new window does; resolves once it is mapped,
// with a stop() that takes it away again.
export async function terminal(display, place) {
  const title = `terminal-${process.pid}-${Date.now()}`;
  const proc = spawn('xterm', [...place, '-T', title, '-e', 'sleep', '3600'], {
    env: { ...process.env, DISPLAY: display },
    stdio: 'ignore',
  });
  await windowOf(display, title);
  return {
    title,
    stop: () =>
      new Promise((resolve) => {
        if (proc.exitCode !== null || proc.signalCode !== null) return resolve();
        proc.on('exit', () => resolve());
        proc.kill();
      }),
  };
}

// A full-screen xterm on top of everything.
export const cover = (display) => terminal(display, ['-fullscreen']);

// A screen of its own with a window manager (openbox) for the tests of one
// file: its display, once the tests start.
export function screenWithWindowManager() {
  const screen = {};
  let xvfb;
  let wm;
  before(async () => {
    xvfb = await startXvfb();
    screen.display = xvfb.display;
    wm = spawn('openbox', ['--sm-disable'], { env: { ...process.env, DISPLAY: xvfb.display }, stdio: 'ignore' });
  });
  after(() => {
    wm?.kill();
    xvfb?.stop();
  });
  return screen;
}

