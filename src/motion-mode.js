// How much the village moves, as the user chose it (the header's motion
// menu, or the tray's through a "motion-update" event), and whether the
// user looks at it: motion.js draws what that lets move.
//
//   full   everything moves, always.
//   calm   everything moves while the user looks at the village: the window
//          has the focus and the pointer is over it, or the user clicked or
//          typed in it in the last 30 s. Otherwise only the agents that
//          wait for the user move.
//   still  nothing moves; a waiting card shows its gold frame and glow.
//
// The choice is kept in this browser's storage (in the desktop app, this
// machine's); without one, a system that asks for reduced motion gets
// still, any other calm. The back end hears the mode in use, so the tray
// menu shows it.
//
// The times on the page (each card's age, the time of the last update) are
// motion too: a second's new texts all over the village have the engine draw
// most of the window anew. They move on every second while the village
// moves for someone (full, or looked at), and otherwise once a minute; a
// look brings them up to date at once, and a session that changes is shown
// at once whatever the mode.

import { L, onLangChange } from './i18n.js';
import { setPolicy } from './motion.js';

const MOTION_KEY = 'tinkerholt-motion';
const MODES = ['full', 'calm', 'still'];
// How long a click or a key counts as the user looking.
const LOOK_MS = 30000;

const reduced = matchMedia('(prefers-reduced-motion: reduce)');

let deps = null;
let chosen = null; // the user's choice, or null
let told = null; // the mode the back end last heard
let focused = false;
let over = false; // the pointer is over the page
let lastInput = -Infinity;
let lookTimer = null;
let wasLooked = false;
let lastTimes = -Infinity; // when the times last moved on

function storedMode() {
  try {
    const v = window.localStorage.getItem(MOTION_KEY);
    return MODES.includes(v) ? v : null;
  } catch {
    return null;
  }
}

function motionMode() {
  return chosen ?? (reduced.matches ? 'still' : 'calm');
}

function looked() {
  return focused && (over || performance.now() - lastInput < LOOK_MS);
}

// Whether the times move on at `nowMs` (see above); when they do, that is
// remembered as their last move.
export function timesDue(nowMs = Date.now()) {
  const due = motionMode() === 'full' || looked() || Math.floor(nowMs / 60000) !== Math.floor(lastTimes / 60000);
  if (due) lastTimes = nowMs;
  return due;
}

// Tells motion.js and the back end what now holds, and looks again when a
// click or key stops counting.
function apply() {
  clearTimeout(lookTimer);
  lookTimer = null;
  const since = performance.now() - lastInput;
  if (focused && !over && since < LOOK_MS) lookTimer = setTimeout(apply, LOOK_MS - since + 1);
  const mode = motionMode();
  const now = looked();
  setPolicy({ mode, looked: now });
  // A look finds the times as they are now.
  if (now && !wasLooked) deps?.onLook?.();
  wasLooked = now;
  showMode();
  if (told !== mode) {
    told = mode;
    deps?.invoke('set_motion', { mode }).catch(() => {});
  }
}

function chooseMotion(mode) {
  if (!MODES.includes(mode)) return;
  chosen = mode;
  try {
    window.localStorage.setItem(MOTION_KEY, mode);
  } catch {
    // Without storage the choice lasts until the next start.
  }
  apply();
}

// ---- the header's menu ----

const ICONS = { full: '🏃', calm: '🚶', still: '🧍' };
const button = () => document.getElementById('motion-btn');
const menu = () => document.getElementById('motion-menu');
const items = () => [...(menu()?.querySelectorAll('[data-mode]') ?? [])];

function showMode() {
  const mode = motionMode();
  const btn = button();
  if (!btn) return;
  const P = L().motion;
  if (btn.textContent !== ICONS[mode]) btn.textContent = ICONS[mode];
  btn.title = `${P.title}: ${P[mode]}`;
  btn.setAttribute('aria-label', btn.title);
  for (const item of items()) item.setAttribute('aria-checked', String(item.dataset.mode === mode));
}

function relabel() {
  const P = L().motion;
  for (const item of items()) {
    const mode = item.dataset.mode;
    item.querySelector('.mm-name').textContent = `${ICONS[mode]} ${P[mode]}`;
    item.querySelector('.mm-note').textContent = P[`${mode}Note`];
  }
  showMode();
}

function openMenu(open) {
  const btn = button();
  const list = menu();
  if (!btn || !list || list.hidden === !open) return;
  list.hidden = !open;
  btn.setAttribute('aria-expanded', String(open));
  if (!open) return;
  // Below the button, inside the window, however the header wrapped.
  const r = btn.getBoundingClientRect();
  const width = list.offsetWidth;
  list.style.left = `${Math.max(8, Math.min(r.right - width, window.innerWidth - width - 8))}px`;
  list.style.top = `${r.bottom + 6}px`;
  (items().find((i) => i.dataset.mode === motionMode()) ?? items()[0])?.focus();
}

function wireMenu() {
  const btn = button();
  const list = menu();
  if (!btn || !list) return;
  btn.addEventListener('click', () => openMenu(list.hidden));
  list.addEventListener('click', (e) => {
    const item = e.target.closest('[data-mode]');
    if (!item) return;
    chooseMotion(item.dataset.mode);
    openMenu(false);
    btn.focus();
  });
  list.addEventListener('keydown', (e) => {
    const all = items();
    const at = all.indexOf(document.activeElement);
    if (e.key === 'Escape') {
      openMenu(false);
      btn.focus();
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      all[(at + (e.key === 'ArrowDown' ? 1 : all.length - 1)) % all.length]?.focus();
    } else {
      return;
    }
    e.preventDefault();
  });
  // A click or a focus anywhere else closes it.
  for (const type of ['pointerdown', 'focusin']) {
    document.addEventListener(type, (e) => {
      if (!list.hidden && !list.contains(e.target) && !btn.contains(e.target)) openMenu(false);
    });
  }
}

// deps: { invoke(cmd, args) -> Promise, listen(event, handler), onLook() }.
export function initMotion(d) {
  deps = d;
  chosen = storedMode();
  focused = document.hasFocus();
  wireMenu();
  relabel();
  onLangChange(relabel);
  deps.listen('motion-update', (e) => chooseMotion(e ? e.payload : undefined));
  reduced.addEventListener?.('change', apply);

  const see = (change) => () => {
    const was = looked();
    change();
    if (looked() !== was || (focused && !over)) apply();
  };
  window.addEventListener('focus', see(() => (focused = true)));
  window.addEventListener('blur', see(() => (focused = false)));
  // Moving over the page (a change of `over` only; a move is frequent).
  const enter = see(() => (over = true));
  document.addEventListener('pointermove', () => over || enter(), { passive: true });
  document.addEventListener('pointerover', () => over || enter(), { passive: true });
  document.addEventListener('pointerout', (e) => e.relatedTarget || see(() => (over = false))(), { passive: true });
  const input = see(() => {
    focused = true;
    lastInput = performance.now();
  });
  for (const type of ['pointerdown', 'keydown', 'wheel']) {
    document.addEventListener(type, input, { capture: true, passive: true });
  }
  apply();
}
