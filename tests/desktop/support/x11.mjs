// Another client's view of the app's window on a private X display with a
// window manager: find it, minimise it, cover it with a window of its own.
import { spawn } from 'node:child_process';
import { run } from './app.mjs';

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

// Asks the window manager to minimise window `id`, as a task bar would.
export async function iconify(display, id) {
  const script = [
    'import sys, gi',
    "gi.require_version('Gdk', '3.0')",
    "gi.require_version('GdkX11', '3.0')",
    'from gi.repository import Gdk, GdkX11',
    'd = Gdk.Display.open(sys.argv[1])',
    'w = GdkX11.X11Window.foreign_new_for_display(d, int(sys.argv[2], 16))',
    'w.iconify()',
    'd.flush()',
  ].join('\n');
  await run(PYTHON, ['-c', script, display, id]);
}

// Asks the window manager to give window `id` the focus, as a task bar
// would.
export async function activate(display, id) {
  const script = [
    'import sys, gi',
    "gi.require_version('Gdk', '3.0')",
    "gi.require_version('GdkX11', '3.0')",
    'from gi.repository import Gdk, GdkX11',
    'd = Gdk.Display.open(sys.argv[1])',
    'GdkX11.X11Window.foreign_new_for_display(d, int(sys.argv[2], 16)).focus(0)',
    'd.flush()',
  ].join('\n');
  await run(PYTHON, ['-c', script, display, id]);
}

// Moves the pointer to (x, y) of the screen, as the user's hand would.
export async function pointerTo(display, x, y) {
  const script = [
    'import sys, gi',
    "gi.require_version('Gdk', '3.0')",
    'from gi.repository import Gdk',
    'd = Gdk.Display.open(sys.argv[1])',
    'd.get_default_seat().get_pointer().warp(d.get_default_screen(), int(sys.argv[2]), int(sys.argv[3]))',
    'd.flush()',
  ].join('\n');
  await run(PYTHON, ['-c', script, display, String(x), String(y)]);
}

// A full-screen xterm on top of everything; resolves once it is mapped, with
// a stop() that takes it away again.
export async function cover(display) {
  const title = `cover-${process.pid}-${Date.now()}`;
  const proc = spawn('xterm', ['-fullscreen', '-T', title, '-e', 'sleep', '3600'], {
    env: { ...process.env, DISPLAY: display },
    stdio: 'ignore',
  });
  await windowOf(display, title);
  return {
    stop: () =>
      new Promise((resolve) => {
        if (proc.exitCode !== null || proc.signalCode !== null) return resolve();
        proc.on('exit', () => resolve());
        proc.kill();
      }),
  };
}
