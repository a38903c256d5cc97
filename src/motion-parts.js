// The moving parts of the village, one scope (a card, the header logo, the
// music button, the village floor) at a time: each animation of a scope is
// read from the style sheets once (keyframes, duration, delay, easing) and
// drawn as it stands at a moment of shown time, or held at the drawing it
// shows (see motion.js).

import { easing, sample, tracksFor } from './keyframes.js';

// How a part is drawn: moving on, moving on in a few drawings a second
// (SLOW_STEP_MS apart), held at its drawing, or held at REST_MS.
export const MOVE = 0;
export const SLOW = 1;
export const HOLD = 2;
export const REST = 3;
// A part that moves slowly is drawn at its own times SLOW_PHASE_MS plus a
// whole number of SLOW_STEP_MS: a waiting robot's hop (0.7 s, highest at
// 35 %) is then drawn at its top and on the ground in turn, so it still
// hops at its own pace in under three drawings a second, and its frame's
// pulse (1.4 s) shows four shades.
export const SLOW_STEP_MS = 350;
const SLOW_PHASE_MS = 245;
// The moment a still village shows a waiting card at: its robot on the
// ground, the frame's pulse (1.4 s) at its brightest.
const REST_MS = 700;

// Per animation: the shown time at which its own timeline stood at 0.
const origins = new WeakMap();
// Per animation that is held: the shown time of the drawing it holds.
const held = new WeakMap();
// Per animation: the shown time it was last drawn at while it moved.
const drawnAt = new WeakMap();

function endless(anim) {
  if (typeof CSSAnimation === 'undefined' || !(anim instanceof CSSAnimation)) return false;
  const t = anim.effect?.getTiming?.();
  return Boolean(t) && t.iterations === Infinity && (t.direction ?? 'normal') === 'normal' && Number(t.duration) > 0;
}

// The animations of every scope in `roots`, from one look at the
// document's animations: asking each card for its own subtree goes through
// every animation of the document each time, which for a large village
// adds up.
export function animationsByScope(roots) {
  const out = new Map([...roots].map((root) => [root, []]));
  for (const anim of document.getAnimations()) {
    const target = anim.effect?.target;
    if (!target) continue;
    const root = roots.has(target) ? target : target.closest?.('.desk-card');
    out.get(root)?.push(anim);
  }
  return out;
}

// Takes the animations of `root` in hand; one met for the first time
// stands, at shown time `now`, where the engine has it.
export function register(root, scope, animations, now) {
  scope.dirty = false;
  const regs = [];
  for (const anim of animations) {
    if (!endless(anim)) continue;
    const target = anim.effect.target;
    const pseudo = anim.effect.pseudoElement || null;
    const tracks = tracksFor(anim.animationName, target, pseudo);
    if (!tracks) continue;
    if (!origins.has(anim)) origins.set(anim, now - (Number(anim.currentTime) || 0));
    const timing = anim.effect.getTiming();
    const frames = anim.effect.getKeyframes?.() ?? [];
    const base = {
      anim,
      ease: easing(frames[0]?.easing ?? 'linear'),
      duration: Number(timing.duration),
      delay: Number(timing.delay) || 0,
      // What tells the user that an agent waits: the villager and the
      // card's frame; not the house behind them.
      calling: !target.closest('.house'),
    };
    if (pseudo) {
      regs.push({ ...base, tracks: [...tracks.values()], last: null });
    } else {
      for (const [prop, track] of tracks) regs.push({ ...base, el: target, name: prop, track });
    }
  }
  // Whatever an earlier registration set and this one does not drive
  // falls back to the style sheets.
  for (const [el, names] of scope.written) {
    for (const name of names.keys()) {
      if (!regs.some((r) => r.el === el && r.name === name)) {
        el.style.removeProperty(name);
        names.delete(name);
      }
    }
  }
  scope.regs = regs;
}

function setStyle(scope, r, text) {
  let names = scope.written.get(r.el);
  if (!names) scope.written.set(r.el, (names = new Map()));
  if (names.get(r.name) === text) return;
  if (text === null) {
    r.el.style.removeProperty(r.name);
    names.delete(r.name);
  } else {
    r.el.style.setProperty(r.name, text, 'important');
    names.set(r.name, text);
  }
}

// The own time of `r`'s animation in the drawing at shown time `now`. A
// part that stops holds the drawing it was last drawn in; one that moves
// again takes up from the drawing it held.
function timeOf(r, way, now) {
  const { anim } = r;
  const since = held.get(anim);
  if (way === MOVE || way === SLOW) {
    if (since !== undefined) {
      origins.set(anim, origins.get(anim) + now - since);
      held.delete(anim);
    }
    let local = now - origins.get(anim);
    if (way === SLOW) local = Math.floor((local - SLOW_PHASE_MS) / SLOW_STEP_MS) * SLOW_STEP_MS + SLOW_PHASE_MS;
    drawnAt.set(anim, origins.get(anim) + local);
    return local;
  }
  const at = since ?? drawnAt.get(anim) ?? now;
  held.set(anim, at);
  if (way === REST) origins.set(anim, at - REST_MS);
  return at - origins.get(anim);
}

// Draws every part of `scope` as it stands at shown time `now`, moving or
// held as `wayOf(root, reg)` says; or, given `at`, with every animation's
// own time at `at`.
export function drawScope(root, scope, wayOf, now, at) {
  for (const r of scope.regs) {
    const local = at ?? timeOf(r, wayOf(root, r), now);
    // A held part is drawn once.
    if (local === r.shown) continue;
    r.shown = local;
    const t = local - r.delay;
    const p = t < 0 ? null : (t % r.duration) / r.duration;
    if (r.el) {
      // Before a delay has run out the part keeps its own style, which is
      // what its own animation shows at that moment: an animation that ran
      // before the village was held (a page first shown hidden) is brought
      // back to it.
      if (p === null && r.anim.currentTime !== local) r.anim.currentTime = local;
      setStyle(scope, r, p === null ? null : sample(r.track, p, r.ease));
    } else {
      const seen = p === null ? '' : r.tracks.map((track) => sample(track, p, r.ease)).join('|');
      if (seen !== r.last) {
        r.last = seen;
        r.anim.currentTime = local;
      }
    }
  }
}
