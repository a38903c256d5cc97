// What a CSS animation is at a given moment, worked out from the style
// sheets as the engines do: the easing curves, the values between two
// keyframes, and the keyframes of a named animation for one element.

// ---- easing ----

// The cubic Bézier easing curves of CSS: x(t) is solved for t by Newton's
// method with a bisection fallback, then y(t) is the eased progress.
function bezier(x1, y1, x2, y2) {
  const cx = 3 * x1;
  const bx = 3 * (x2 - x1) - cx;
  const ax = 1 - cx - bx;
  const cy = 3 * y1;
  const by = 3 * (y2 - y1) - cy;
  const ay = 1 - cy - by;
  const sampleX = (t) => ((ax * t + bx) * t + cx) * t;
  const sampleY = (t) => ((ay * t + by) * t + cy) * t;
  const slopeX = (t) => (3 * ax * t + 2 * bx) * t + cx;
  return (x) => {
    if (x <= 0) return 0;
    if (x >= 1) return 1;
    let t = x;
    for (let i = 0; i < 8; i++) {
      const err = sampleX(t) - x;
      if (Math.abs(err) < 1e-7) return sampleY(t);
      const d = slopeX(t);
      if (Math.abs(d) < 1e-6) break;
      t -= err / d;
    }
    let lo = 0;
    let hi = 1;
    t = x;
    while (hi - lo > 1e-7) {
      if (sampleX(t) < x) lo = t;
      else hi = t;
      t = (lo + hi) / 2;
    }
    return sampleY(t);
  };
}

const NAMED_EASING = {
  linear: (x) => x,
  ease: bezier(0.25, 0.1, 0.25, 1),
  'ease-in': bezier(0.42, 0, 1, 1),
  'ease-out': bezier(0, 0, 0.58, 1),
  'ease-in-out': bezier(0.42, 0, 0.58, 1),
  'step-start': steps(1, 'start'),
  'step-end': steps(1, 'end'),
};

function steps(n, position = 'end') {
  const start = position === 'start' || position === 'jump-start';
  return (x) => {
    const k = Math.floor(x * n) + (start ? 1 : 0);
    return Math.min(1, Math.max(0, k / n));
  };
}

const easingCache = new Map();
export function easing(text) {
  const key = String(text ?? 'linear').trim();
  let fn = easingCache.get(key);
  if (fn) return fn;
  fn = NAMED_EASING[key];
  let m;
  if (!fn && (m = /^cubic-bezier\(([^)]*)\)$/.exec(key))) {
    const [x1, y1, x2, y2] = m[1].split(',').map(Number);
    fn = bezier(x1, y1, x2, y2);
  } else if (!fn && (m = /^steps\(\s*(\d+)\s*(?:,\s*([a-z-]+)\s*)?\)$/.exec(key))) {
    fn = steps(Number(m[1]), m[2]);
  }
  fn ??= NAMED_EASING.linear;
  easingCache.set(key, fn);
  return fn;
}

// ---- values ----

const NUMBER = /(-?(?:\d+\.?\d*|\.\d+)(?:e[+-]?\d+)?)([a-z%]*)/gi;

// A value as the text between its numbers and the numbers with their units,
// so two values of the same shape (the same transform functions, the same
// shadow list) interpolate number by number, as the engines do.
export function parseValue(text) {
  const parts = [];
  const nums = [];
  let last = 0;
  for (const m of text.matchAll(NUMBER)) {
    // A digit inside a name (translate3d) is part of the name.
    if (m.index > 0 && /[a-z_-]/i.test(text[m.index - 1])) continue;
    parts.push(text.slice(last, m.index));
    nums.push({ v: Number(m[1]), unit: m[2].toLowerCase() });
    last = m.index + m[0].length;
  }
  parts.push(text.slice(last));
  return { parts, nums, text };
}

// Units for two values of one shape (a bare 0 takes the other's unit), or
// null when the shapes differ.
function commonUnits(a, b) {
  if (a.nums.length !== b.nums.length || a.parts.some((p, i) => p !== b.parts[i])) return null;
  const units = [];
  for (let i = 0; i < a.nums.length; i++) {
    const x = a.nums[i];
    const y = b.nums[i];
    if (x.unit === y.unit) units.push(x.unit);
    else if (!x.unit && x.v === 0) units.push(y.unit);
    else if (!y.unit && y.v === 0) units.push(x.unit);
    else return null;
  }
  return units;
}

const fmt = (v) => String(Math.round(v * 10000) / 10000);

export function interpolate(a, b, p) {
  const units = commonUnits(a, b);
  // Values of different shapes switch half way, as CSS does.
  if (!units) return p < 0.5 ? a.text : b.text;
  let out = a.parts[0];
  for (let i = 0; i < units.length; i++) {
    out += fmt(a.nums[i].v + (b.nums[i].v - a.nums[i].v) * p) + units[i] + a.parts[i + 1];
  }
  return out;
}

// ---- keyframes from the style sheets ----

let keyframeRules = null;

function collectKeyframes(rules, into) {
  for (const rule of rules) {
    if (typeof CSSKeyframesRule !== 'undefined' && rule instanceof CSSKeyframesRule) {
      into.set(rule.name, rule);
    } else if (rule.cssRules) {
      collectKeyframes(rule.cssRules, into);
    }
  }
}

function keyframesNamed(name) {
  if (!keyframeRules) {
    keyframeRules = new Map();
    for (const sheet of document.styleSheets) {
      try {
        collectKeyframes(sheet.cssRules, keyframeRules);
      } catch {
        // A sheet we may not read has no keyframes of ours.
      }
    }
  }
  return keyframeRules.get(name);
}

function offsetsOf(keyText) {
  return keyText.split(',').map((k) => {
    const t = k.trim().toLowerCase();
    if (t === 'from') return 0;
    if (t === 'to') return 1;
    return parseFloat(t) / 100;
  });
}

// Per property: its keyframes [{offset, value}] sorted by offset, with
// var() references read from the target as it is styled.
export function tracksFor(name, target, pseudo) {
  const rule = keyframesNamed(name);
  if (!rule) return null;
  const tracks = new Map();
  let computed = null;
  const resolve = (text) =>
    text.replace(/var\(\s*(--[\w-]+)\s*(?:,([^)]*))?\)/g, (_, ref, fallback) => {
      computed ??= getComputedStyle(target, pseudo);
      const v = computed.getPropertyValue(ref).trim();
      return v || (fallback ?? '').trim();
    });
  for (const frame of rule.cssRules) {
    const offsets = offsetsOf(frame.keyText);
    for (let i = 0; i < frame.style.length; i++) {
      const prop = frame.style.item(i);
      if (prop.startsWith('animation')) continue;
      const value = parseValue(resolve(frame.style.getPropertyValue(prop).trim()));
      if (!tracks.has(prop)) tracks.set(prop, []);
      for (const offset of offsets) tracks.get(prop).push({ offset, value });
    }
  }
  for (const list of tracks.values()) list.sort((x, y) => x.offset - y.offset);
  return tracks;
}

// The value of one property's keyframes at iteration progress p.
export function sample(track, p, ease) {
  if (!track.length) return null;
  if (p <= track[0].offset) return track[0].value.text;
  for (let i = 0; i < track.length - 1; i++) {
    const a = track[i];
    const b = track[i + 1];
    if (p <= b.offset) {
      const span = b.offset - a.offset;
      if (span <= 0) return b.value.text;
      return interpolate(a.value, b.value, ease((p - a.offset) / span));
    }
  }
  return track[track.length - 1].value.text;
}
