// The village moves like pixel art: a dozen drawings a second, all at once.
//
// The style sheets still say what moves and how (keyframes, durations,
// delays, easing), and the engines still create an animation for each
// moving part; while the page is stepped (html[data-motion]) they hold all
// of them still. On every step the value each animation has at that moment
// is worked out from its own keyframes, and a part whose value changed is
// set to it: an element through its own style, a layer drawn by a
// pseudo-element (which has no style of its own to set) by moving its
// animation to that moment. Between steps nothing moves, so the engine has
// nothing to restyle or paint, and a part that did not change (an eye
// between blinks) costs nothing at all. A card out of view is not stepped;
// nothing is stepped while the page cannot be seen, and the village takes
// up again at the drawing where it stopped.

import { easing, sample, tracksFor } from './keyframes.js';

// Drawings per second.
export const STEPS_PER_SECOND = 12;
const STEP_MS = 1000 / STEPS_PER_SECOND;

// ---- the parts that move ----

// Per scope (a card, the header logo, the music button, the village floor):
// its registrations, whether they must be read again, and what was written.
const scopes = new Map();
// Per animation: the shown time at which its own timeline stood at 0.
const origins = new WeakMap();

function endless(anim) {
  if (typeof CSSAnimation === 'undefined' || !(anim instanceof CSSAnimation)) return false;
  const t = anim.effect?.getTiming?.();
  return Boolean(t) && t.iterations === Infinity && (t.direction ?? 'normal') === 'normal' && Number(t.duration) > 0;
}

// The animations of every scope in `roots`, from one look at the
// document's animations: asking each card for its own subtree goes through
// every animation of the document each time, which for a large village
// adds up.
function animationsByScope(roots) {
  const out = new Map([...roots].map((root) => [root, []]));
  for (const anim of document.getAnimations()) {
    const target = anim.effect?.target;
    if (!target) continue;
    const root = roots.has(target) ? target : target.closest?.('.desk-card');
    out.get(root)?.push(anim);
  }
  return out;
}

function register(root, scope, animations) {
  scope.dirty = false;
  const regs = [];
  const now = clock();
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

// Draws every part of `scope` as it stands at shown time `now`, or, given
// `at`, with every animation's own time at `at`.
function drawScope(root, scope, now, at) {
  for (const r of scope.regs) {
    const local = at ?? now - origins.get(r.anim);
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

// The scopes in view: the cards the village shows now, and the parts
// outside it (always in view).
const inView = new Map();

function scopeOf(root) {
  let scope = scopes.get(root);
  if (!scope) {
    scope = { regs: [], dirty: true, written: new Map() };
    scopes.set(root, scope);
  }
  return scope;
}

function forget(root) {
  views?.unobserve(root);
  scopes.delete(root);
  inView.delete(root);
}

// ---- clock and steps ----

// Shown time: runs only while the page is seen, so a hidden village takes
// up again at the drawing it stopped on.
let shownMs = 0;
let since = null; // performance.now() when the clock last started, or null while stopped
let timer = null;
let heldAt = null; // a moment every animation is held at (tests and pictures)
let drawn = 0;

function clock() {
  return since === null ? shownMs : shownMs + (performance.now() - since);
}

// Draws the parts in view. The others stay as they are (the style sheet
// holds their animations still) and are taken in hand once they come into
// view.
function drawAll(now, at) {
  const shown = at === undefined ? inView : scopes;
  for (const root of shown.keys()) if (!root.isConnected) forget(root);
  registerDirty(shown);
  for (const [root, scope] of shown) drawScope(root, scope, now, at);
}

// Takes the animations of the scopes of `among` that changed in hand.
function registerDirty(among) {
  const dirty = new Set([...among].filter(([, scope]) => scope.dirty).map(([root]) => root));
  if (!dirty.size) return;
  for (const [root, animations] of animationsByScope(dirty)) register(root, scopes.get(root), animations);
}

let lastStep = 0; // shown time of the drawing on screen

function tick() {
  timer = null;
  const now = clock();
  // Steps fall on whole multiples of STEP_MS of shown time, so every part
  // changes in the same drawing.
  lastStep = Math.floor(now / STEP_MS) * STEP_MS;
  drawAll(lastStep);
  drawn++;
  timer = setTimeout(tick, STEP_MS - (now % STEP_MS) + 1);
}

function seen() {
  return heldAt === null && document.visibilityState !== 'hidden';
}

function follow() {
  if (seen() && since === null) {
    since = performance.now();
    document.documentElement.dataset.motion = 'moving';
    tick();
  } else if (!seen() && since !== null) {
    // The clock stops at the drawing on screen, so the first drawing when
    // shown again is that one.
    shownMs = lastStep;
    since = null;
    clearTimeout(timer);
    timer = null;
    document.documentElement.dataset.motion = 'still';
  }
}

// ---- what is on the page ----

let office = null;
let views = null;

function watchCard(card) {
  scopeOf(card);
  views?.observe(card);
}

function markAll() {
  for (const scope of scopes.values()) scope.dirty = true;
}

function onMutations(records) {
  for (const rec of records) {
    const t = rec.target;
    if (rec.type === 'attributes') {
      if (t === document.body) markAll();
      else if (scopes.has(t)) scopes.get(t).dirty = true;
      continue;
    }
    if (t === office) {
      for (const n of rec.addedNodes) if (n.classList?.contains('desk-card')) watchCard(n);
      for (const n of rec.removedNodes) if (scopes.has(n)) forget(n);
    } else if (scopes.has(t)) {
      // A card's children built or dropped.
      scopes.get(t).dirty = true;
    }
  }
  // Parts in view that changed are set at once to the drawing on screen,
  // rather than at the next step.
  if (since === null) return;
  const dirty = new Map([...inView].filter(([, scope]) => scope.dirty));
  registerDirty(dirty);
  for (const [root, scope] of dirty) drawScope(root, scope, lastStep);
}

function start() {
  office = document.getElementById('office');
  if (!office || typeof document.getAnimations !== 'function' || typeof CSSAnimation === 'undefined') return;
  views = new IntersectionObserver(
    (entries) => {
      for (const e of entries) {
        const scope = scopes.get(e.target);
        if (scope && e.isIntersecting) inView.set(e.target, scope);
        else inView.delete(e.target);
      }
    },
    { root: office },
  );
  for (const card of office.querySelectorAll(':scope > .desk-card')) watchCard(card);
  for (const el of document.querySelectorAll('.logo-mark, .bgm-btn, .floor')) inView.set(el, scopeOf(el));
  new MutationObserver(onMutations).observe(office, {
    childList: true,
    subtree: true,
    attributes: true,
    attributeFilter: ['data-state', 'class'],
  });
  new MutationObserver(onMutations).observe(document.body, { attributes: true, attributeFilter: ['data-party'] });
  const bgm = document.getElementById('bgm');
  if (bgm) new MutationObserver(() => markAll()).observe(bgm, { attributes: true, attributeFilter: ['data-on'] });
  matchMedia('(prefers-reduced-motion: reduce)').addEventListener?.('change', markAll);
  document.addEventListener('visibilitychange', follow);
  follow();
}

// Holds every animation of the page at its own time `ms`, as if each were
// paused there, and stops stepping: for pictures of a chosen moment.
export function holdAt(ms) {
  heldAt = ms;
  follow();
  for (const card of office?.querySelectorAll(':scope > .desk-card') ?? []) scopeOf(card);
  markAll();
  drawAll(0, ms);
}

// How many steps have been drawn, and whether the village moves now.
export function motionState() {
  return { steps: drawn, moving: since !== null };
}

// Outside a page (the unit tests of the helpers above) there is nothing to
// move.
if (typeof document !== 'undefined') start();
