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
//
// How much of it moves is the user's choice (setPolicy): all of it (full);
// all of it while the user looks at it and otherwise only the villagers who
// wait for the user, at a few drawings a second (calm); or none of it
// (still), where a waiting villager stands on the ground under its frame's
// brightest glow. A part that stops is held at the drawing on screen, and
// takes up from that drawing when it moves again; while nothing moves no
// timer runs.

import { HOLD, MOVE, REST, SLOW, SLOW_STEP_MS, animationsByScope, drawScope, register } from './motion-parts.js';

// Drawings per second.
export const STEPS_PER_SECOND = 12;
const STEP_MS = 1000 / STEPS_PER_SECOND;

// ---- what moves ----

let policy = { mode: 'full', looked: true };

function waiting(root) {
  return root.dataset?.state === 'waiting' && root.classList.contains('desk-card');
}

// Whether only what waits for the user moves, and that slowly.
function quiet() {
  return policy.mode === 'calm' && !policy.looked;
}

function wayOf(root, r) {
  if (policy.mode === 'still') return waiting(root) ? REST : HOLD;
  if (!quiet()) return MOVE;
  return r.calling && waiting(root) ? SLOW : HOLD;
}

// ---- the parts that move ----

// Per scope (a card, the header logo, the music button, the village floor):
// its registrations, whether they must be read again, and what was written.
const scopes = new Map();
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
  registerDirty(shown, now);
  for (const [root, scope] of shown) drawScope(root, scope, wayOf, now, at);
}

// Takes the animations of the scopes of `among` that changed in hand.
function registerDirty(among, now) {
  const dirty = new Set([...among].filter(([, scope]) => scope.dirty).map(([root]) => root));
  if (!dirty.size) return;
  for (const [root, animations] of animationsByScope(dirty)) register(root, scopes.get(root), animations, now);
}

let lastStep = 0; // shown time of the drawing on screen

// While nobody looks at a calm village, only the waiting villagers move,
// in a few drawings a second: each drawing costs the engines much the same
// however little it changes.
function period() {
  return quiet() ? SLOW_STEP_MS : STEP_MS;
}

function tick() {
  timer = null;
  // Steps fall on whole multiples of the period of shown time, so every
  // part changes in the same drawing.
  lastStep = Math.max(lastStep, Math.floor(clock() / period()) * period());
  drawAll(lastStep);
  drawn++;
  schedule();
}

// Whether any part in view moves now.
function moves() {
  if (!seen() || policy.mode === 'still') return false;
  if (!quiet()) return true;
  for (const root of inView.keys()) if (waiting(root)) return true;
  return false;
}

// Sets the next step going, or none when nothing moves.
function schedule() {
  clearTimeout(timer);
  timer = null;
  if (!moves()) return;
  const now = clock();
  timer = setTimeout(tick, period() - (now % period()) + 1);
}

// The shown time of the drawing on screen; with no step on its way, now.
function onScreen() {
  if (timer === null) lastStep = Math.max(lastStep, Math.floor(clock() / STEP_MS) * STEP_MS);
  return lastStep;
}

// Draws what changed (what is in view, what moves, what it shows) at once,
// in the drawing on screen, and steps on as that now asks.
function redraw() {
  if (!seen() || !office) return;
  drawAll(onScreen());
  schedule();
}

function seen() {
  return heldAt === null && document.visibilityState !== 'hidden';
}

function follow() {
  if (seen() && since === null) {
    since = performance.now();
    document.documentElement.dataset.motion = 'moving';
    redraw();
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
  // rather than at the next step; a card that now waits may set the
  // village going.
  if (!seen()) return;
  const now = onScreen();
  const dirty = new Map([...inView].filter(([, scope]) => scope.dirty));
  registerDirty(dirty, now);
  for (const [root, scope] of dirty) drawScope(root, scope, wayOf, now);
  schedule();
}

function start() {
  office = document.getElementById('office');
  if (!office || typeof document.getAnimations !== 'function' || typeof CSSAnimation === 'undefined') {
    office = null;
    return;
  }
  views = new IntersectionObserver(
    (entries) => {
      let came = false;
      for (const e of entries) {
        const scope = scopes.get(e.target);
        if (scope && e.isIntersecting) {
          came ||= !inView.has(e.target);
          inView.set(e.target, scope);
        } else {
          inView.delete(e.target);
        }
      }
      // Between steps (or with none running) a card that came into view is
      // drawn at once.
      if (came) redraw();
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

// How much moves: `mode` 'full', 'calm' or 'still', and whether the user
// looks at the village (`looked`, which matters to calm only).
export function setPolicy({ mode = policy.mode, looked = policy.looked } = {}) {
  if (mode === policy.mode && looked === policy.looked) return;
  policy = { mode, looked };
  // A step already set at the old pace is set again at the new one.
  clearTimeout(timer);
  timer = null;
  redraw();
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

// How many steps have been drawn, whether the village's clock runs, whether
// a step is on its way, and what moves.
export function motionState() {
  return { steps: drawn, moving: since !== null, stepping: timer !== null, ...policy };
}

// Outside a page (the unit tests of the helpers above) there is nothing to
// move.
if (typeof document !== 'undefined') start();
