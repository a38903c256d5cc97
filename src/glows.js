// The glows of the card frames and the house windows, blurred once. A box
// shadow is blurred again on every paint that touches it, and where the
// engine draws without GL layers a step repaints most of the village, so
// every such glow would be blurred a dozen times a second. Instead each
// glow named in villager.css (--glow-*: "0 0 <blur>px <colour>") is drawn
// here once into a picture of the same blur, with the box that casts it
// cut out as a box shadow is, and villager.css lays it around that box as
// a border image (html[data-glows]). Where no picture can be made the box
// shadows stay. A card is at least a grid cell (190 px) wide and taller
// than its picture's corners, so they never squeeze.

// Each glow's box: its corner radius, and its size where that is fixed
// (a card's is not: its picture's edges stretch).
const CARD = { radius: 10 };
const WINDOW = { radius: 2, size: 9 };
const GLOWS = {
  '--glow-waiting-low': CARD,
  '--glow-waiting-high': CARD,
  '--glow-party': CARD,
  '--glow-party-1': CARD,
  '--glow-party-2': CARD,
  '--glow-window-dim': WINDOW,
  '--glow-window': WINDOW,
};

function roundRect(ctx, x, y, w, h, r) {
  ctx.beginPath();
  ctx.roundRect(x, y, w, h, r);
}

// A border image of the glow `shadow` around a box of `shape`: its url,
// the width of its slices and how far it reaches past the box.
function picture(shadow, { radius, size: fixed }, scale) {
  const m = /^\s*0(?:px)?\s+0(?:px)?\s+(\d+(?:\.\d+)?)px\s+(.+?)\s*$/.exec(shadow);
  if (!m) return null;
  const blur = Number(m[1]);
  const color = m[2];
  // The blur reaches 1.5 times its radius (three standard deviations);
  // a corner's glow reaches into the box by the radius and twice the blur,
  // so a box that may stretch is drawn that large with a straight middle.
  const reach = Math.ceil(blur * 1.5);
  const box = fixed ?? 2 * (radius + 2 * blur) + 2;
  const corner = Math.floor((box - 1) / 2);
  const size = box + 2 * reach;
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = Math.ceil(size * scale);
  const ctx = canvas.getContext('2d');
  if (!ctx || typeof ctx.roundRect !== 'function') return null;
  ctx.scale(scale, scale);
  // Only the shadow lands on the picture: the box is drawn far off it.
  const away = size * 4;
  ctx.shadowColor = color;
  ctx.shadowBlur = blur * scale;
  ctx.shadowOffsetX = away * scale;
  roundRect(ctx, reach - away, reach, box, box, radius);
  ctx.fill();
  // A box shadow is not drawn under its box.
  ctx.shadowColor = 'transparent';
  ctx.globalCompositeOperation = 'destination-out';
  roundRect(ctx, reach, reach, box, box, radius);
  ctx.fill();
  return { url: canvas.toDataURL('image/png'), slice: (reach + corner) * scale, width: reach + corner, reach };
}

export function drawGlows() {
  if (typeof document === 'undefined') return;
  const root = document.documentElement;
  const css = getComputedStyle(root);
  const scale = Math.max(1, Math.ceil(window.devicePixelRatio || 1));
  const made = [];
  for (const [name, shape] of Object.entries(GLOWS)) {
    const p = picture(css.getPropertyValue(name), shape, scale);
    if (!p) return;
    made.push([name, p]);
  }
  for (const [name, p] of made) {
    root.style.setProperty(`${name}-image`, `url("${p.url}")`);
    root.style.setProperty(`${name}-slice`, String(p.slice));
    root.style.setProperty(`${name}-width`, `${p.width}px`);
    root.style.setProperty(`${name}-reach`, `${p.reach}px`);
  }
  root.dataset.glows = 'drawn';
}
