// Pictures of a village at chosen moments, for comparing how it looks: a
// card of every state, main and trainee, and cards with every house, yard
// and robot variant, drawn by the villager fixture with party mode off or
// on, each animation held at its own time `at` (as the Web Animations API
// pauses it there). The same cards and moments make the reference pictures
// (tools/frames.mjs) and the test that compares with them.
export const MOMENTS = [350, 1234];
export const PARTIES = ['off', 'on'];

// The fixture's own helpers build the cards, so this works for any version
// of the page that has them.
function buildVillage() {
  const { addCard, projectStyle, base } = window.villager;
  const states = ['working', 'thinking', 'waiting', 'idle', 'dormant'];
  const names = ['tinkerholt', 'abc', 'hello-world', 'api-server', 'docs'];
  for (const sub of [false, true]) states.forEach((state, i) => addCard(projectStyle(names[i]), state, { sub }));
  const decorations = [
    { house: 0, yard: 1, head: 1, antenna: 1, face: 0, ears: 1, acc: 1 },
    { house: 1, yard: 2, head: 2, antenna: 2, face: 1, ears: 0, acc: 2 },
    { house: 2, yard: 3, head: 0, antenna: 0, face: 2, ears: 1, acc: 3 },
    { house: 3, yard: 4, head: 1, antenna: 2, face: 0, ears: 0, acc: 0 },
    { house: 1, yard: 0, head: 0, antenna: 1, face: 2, ears: 1, acc: 1 },
  ];
  decorations.forEach((fields, i) => addCard(base(40 + i * 67, fields), states[i % 4]));
}

// A PNG of the village at moment `at`. `hold` holds every animation there
// in the page: (ms) => void, run in the page.
export async function pictureAt(page, url, { party, at, hold }) {
  await page.goto(`${url}&party=${party}`);
  await page.waitForFunction(() => window.fixtureReady);
  await page.evaluate(buildVillage);
  await page.evaluate(() => document.fonts.ready);
  await page.mouse.move(0, 0);
  // Fades (the speech bubbles') run their course first.
  await page.waitForTimeout(600);
  await page.evaluate(hold, at);
  await page.waitForTimeout(100);
  return page.locator('#office').screenshot({ animations: 'allow' });
}

// How two PNGs of the same size differ: the share of pixels whose colour
// differs by more than `tolerance` in some channel, the largest difference,
// and how many of those pixels have all four neighbours off too. Shapes
// drawn at fractional positions differ along their edges, a line a pixel or
// two wide; a part drawn differently differs in a patch. Decoded and
// compared in the page.
export async function difference(page, a, b, tolerance) {
  return page.evaluate(
    async ({ a, b, tolerance }) => {
      const load = async (data) => {
        const img = new Image();
        img.src = `data:image/png;base64,${data}`;
        await img.decode();
        const canvas = document.createElement('canvas');
        canvas.width = img.width;
        canvas.height = img.height;
        const ctx = canvas.getContext('2d');
        ctx.drawImage(img, 0, 0);
        return { w: img.width, h: img.height, px: ctx.getImageData(0, 0, img.width, img.height).data };
      };
      const [x, y] = await Promise.all([load(a), load(b)]);
      if (x.w !== y.w || x.h !== y.h) return { size: [x.w, x.h, y.w, y.h] };
      const { w, h } = x;
      const off = new Uint8Array(w * h);
      let count = 0;
      let most = 0;
      for (let p = 0; p < w * h; p++) {
        const i = p * 4;
        const d = Math.max(
          Math.abs(x.px[i] - y.px[i]),
          Math.abs(x.px[i + 1] - y.px[i + 1]),
          Math.abs(x.px[i + 2] - y.px[i + 2]),
        );
        if (d > tolerance) {
          off[p] = 1;
          count++;
        }
        most = Math.max(most, d);
      }
      let patches = 0;
      for (let r = 1; r < h - 1; r++) {
        for (let c = 1; c < w - 1; c++) {
          const p = r * w + c;
          if (off[p] && off[p - 1] && off[p + 1] && off[p - w] && off[p + w]) patches++;
        }
      }
      return { share: count / (w * h), most, patches };
    },
    { a: a.toString('base64'), b: b.toString('base64'), tolerance },
  );
}
