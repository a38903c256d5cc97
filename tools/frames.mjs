// Writes the reference pictures of the village look that the frame test
// compares with (tests/page/fixtures/frames/), from a copy of the page as it
// looked then: a folder holding that version's src/ and tests/page/fixtures/.
// Every animation is held by the Web Animations API.
//   node tools/frames.mjs <folder>   e.g. after `git archive <commit> src tests | tar -x -C <folder>`
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer, launchBrowser } from '../tests/page/support/harness.mjs';
import { MOMENTS, PARTIES, pictureAt } from '../tests/page/support/frames.mjs';

const here = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const from = path.resolve(process.argv[2] ?? here);
const out = path.join(here, 'tests/page/fixtures/frames');
const server = await startServer({ root: from });
const browser = await launchBrowser();
try {
  await fs.mkdir(out, { recursive: true });
  const page = await browser.newPage({ viewport: { width: 1000, height: 900 } });
  for (const party of PARTIES) {
    for (const at of MOMENTS) {
      const png = await pictureAt(page, `${server.url}tests/page/fixtures/villager.html?x=1`, {
        party,
        at,
        hold: (t) => {
          for (const a of document.getAnimations()) {
            a.pause();
            a.currentTime = t;
          }
        },
      });
      const file = path.join(out, `party-${party}-${at}.png`);
      await fs.writeFile(file, png);
      console.log(file, png.length);
    }
  }
} finally {
  await browser.close();
  await server.close();
}
