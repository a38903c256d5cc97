// The villager: a small robot before its house, drawn from plain elements.
// Its look depends on the project name only, so a project keeps the same
// villager across restarts and in both views; villager.css draws and animates
// it from the classes and data attributes set here.

import { drawGlows } from './glows.js';

drawGlows();

// A 31-multiplier string hash over UTF-16 code units, kept to 32 bits.
function hashName(name) {
  let h = 0;
  for (let i = 0; i < name.length; i++) {
    h = (Math.imul(h, 31) + name.charCodeAt(i)) >>> 0;
  }
  return h;
}

// Each field divides the same hash by its own divisor, so neighbouring
// fields overlap on purpose: the pick stays stable for a given name.
export function projectStyle(name) {
  const h = hashName(String(name ?? ''));
  const hue = h % 360;
  return {
    shirt: `hsl(${hue} 55% 52%)`,
    shirtDark: `hsl(${hue} 52% 42%)`,
    house: h % 4,
    head: Math.floor(h / 4) % 3,
    antenna: Math.floor(h / 16) % 3,
    face: Math.floor(h / 64) % 3,
    ears: Math.floor(h / 256) % 2,
    acc: Math.floor(h / 512) % 4,
    yard: Math.floor(h / 2048) % 5,
  };
}

function el(className, ...children) {
  const node = document.createElement('div');
  node.className = className;
  node.append(...children);
  return node;
}

// Builds a fresh, detached scene. The card keeps it for its whole life and
// only flips attributes on the card, so the animations never restart.
export function buildChar(style) {
  const roof = el('roof');
  roof.style.background = style.shirtDark;
  // Glows and colours that change are layers of their own (.glow, .tint,
  // .spark) laid over the resting look; only their opacity moves.
  const house = el(
    'house',
    roof,
    el('wall', el('hwin'), el('hwin2'), el('door'), el('glow'), el('glow2')),
    el('chimney'),
  );
  house.dataset.type = String(style.house);

  const sprite = el(
    'sprite',
    el('antenna'),
    el('ear l'),
    el('ear r'),
    el('head', el('face', el('eye l', el('tint'), el('tint2')), el('eye r', el('tint'), el('tint2'))), el('acc')),
    el('arm left'),
    el('arm right'),
    el('body'),
    el('laptop', el('screen', el('tint'), el('tint2')), el('spark')),
    el('legs', document.createElement('div'), document.createElement('div')),
  );
  for (const key of ['head', 'antenna', 'face', 'ears', 'acc']) {
    sprite.dataset[key] = String(style[key]);
  }
  sprite.style.setProperty('--eye', style.shirt);

  const yard = el('yard');
  yard.dataset.type = String(style.yard);

  const small = () => {
    const s = document.createElement('span');
    s.textContent = 'z';
    return s;
  };
  const zzz = el('zzz', 'z', small(), small());

  return el('char', el('bubble'), house, sprite, el('ground'), yard, zzz);
}
