// The village's layout at every width a window or a tab may have, in both
// languages and both views: cards and rows hold their content inside their
// padding, pills show their words, the header keeps its essentials. One
// page, resized; close-ups of a waiting card go to tests/page/.artifacts/.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { usePage } from './support/page-fixture.mjs';
import { layoutFaults, layoutFleet } from './support/geometry.mjs';

const env = usePage();
const SHOTS = path.join(path.dirname(fileURLToPath(import.meta.url)), '.artifacts');
const WIDTHS = [360, 420, 560, 720, 961, 1120, 1400];

it('every card holds its content at 360 to 1400 px, in both languages and views, the header in two lines', async () => {
  fs.mkdirSync(SHOTS, { recursive: true });
  const page = await env.open({ languages: ['en-US'] });
  // In a browser the header has the bell too.
  await page.evaluate(() => import('/browser-mode.js'));
  await page.push('fleet-update', layoutFleet(await page.evaluate(() => Date.now())));
  await page.check('#show-dormant');
  const faults = [];
  for (const lang of ['en', 'ja']) {
    await page.click(`#lang-switch [data-lang="${lang}"]`);
    for (const view of ['office', 'list']) {
      await page.click(`#view-switch [data-view="${view}"]`);
      for (const width of WIDTHS) {
        await page.setViewportSize({ width, height: 900 });
        // The cells follow the new width on the next frame.
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        faults.push(...(await page.evaluate(layoutFaults)));
        if (view === 'office' && (width === 420 || width === 1120)) {
          await page.locator('[data-id="wait-plan"]').screenshot({ path: path.join(SHOTS, `waiting-card-${lang}-${width}.png`) });
        }
      }
    }
  }
  assert.deepEqual(faults, []);
  await page.context().close();
});
