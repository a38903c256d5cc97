// The village's layout in the desktop app's own engine (WebKitGTK), from the
// window's least width up: every card and row holds its content inside its
// padding, pills show their words, the header keeps its essentials, in both
// languages. One app, its window resized; the same checks as the page's in
// Chromium (tests/page/layout.test.mjs).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { ROOT, startXvfb, run } from './support/app.mjs';
import { ask, quitApp, realApp, until } from './features-support.mjs';
import { layoutFaults, layoutFleet } from '../page/support/geometry.mjs';

const SHOTS = path.join(ROOT, 'tests', 'desktop', '.artifacts');
// The control channel takes one line: the check without its comments.
const faultsScript = `(${String(layoutFaults).replace(/\/\/[^\n]*\n/g, '\n').replace(/\n\s*/g, ' ')})()`;
const WIDTHS = [720, 961, 1120, 1400];
let xvfb;
before(async () => {
  xvfb = await startXvfb({ screen: '1440x900x24' });
  fs.mkdirSync(SHOTS, { recursive: true });
});
after(() => xvfb?.stop());

test('every card holds its content from 720 to 1400 px, in both languages and views', async (t) => {
  const app = realApp(xvfb.display);
  t.after(() => quitApp(app));
  app.start();
  await app.waitFor('painted');
  // The sessions are drawn by the page's own code; the back end's list
  // stays empty and unchanged, so it never redraws over them.
  const fleet = JSON.stringify(layoutFleet(Date.now()));
  const draw = `import('./village.js').then((m) => m.render(${fleet}, true))`;
  await ask(app, `document.getElementById('show-dormant').checked = true`);
  const faults = [];
  for (const lang of ['en', 'ja']) {
    await ask(app, `import('./i18n.js').then((m) => m.setLang('${lang}'))`);
    for (const view of ['office', 'list']) {
      await ask(app, `import('./village.js').then((m) => m.switchView('${view}'))`);
      for (const width of WIDTHS) {
        app.send(`resize ${width}x800`);
        await until(app, 'innerWidth', (w) => w === width, { what: `width ${width}` });
        await ask(app, draw);
        await ask(app, 'new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))');
        faults.push(...(await ask(app, faultsScript)));
      }
      if (view === 'office') {
        await run('import', ['-display', xvfb.display, '-window', 'root', path.join(SHOTS, `layout-${lang}.png`)]);
      }
    }
  }
  assert.deepEqual(faults, []);
});
