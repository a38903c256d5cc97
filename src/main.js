// The village page: turns the back end's session list into cards (or list
// rows), keeps them current in place, and wires the header controls.

import { L, getLang, setLang, onLangChange, applyStatic } from './i18n.js';
import { projectStyle, buildChar } from './villager.js';
import { initBgm } from './bgm.js';
import { el, setText, setAttr, setTitle, setClass } from './dom.js';
import { toast } from './toast.js';
import { createUsageBar } from './usage-bar.js';
import { createUpdateButton, UPDATE_EVERY_MS } from './update-button.js';
import './motion.js';

export { toast };

// How long a card stays marked, and the refresh button disabled, after its
// call has settled: the feedback stays visible even when the answer is
// instant, and a double click does not purge twice.
const SETTLE_MS = 400;

// The shell's bridge may be missing (page opened on its own) or throw
// synchronously; every call still yields a promise.
function invoke(cmd, args) {
  try {
    return Promise.resolve(window.bridge.invoke(cmd, args));
  } catch (err) {
    return Promise.reject(err);
  }
}

function listen(event, handler) {
  try {
    const r = window.bridge.listen(event, handler);
    if (r && typeof r.catch === 'function') r.catch(() => {});
  } catch {
    // No bridge: the page stays as loaded.
  }
}

function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

const office = document.getElementById('office');
const emptyBox = document.getElementById('empty');
const statsBox = document.getElementById('stats');
const updatedText = document.getElementById('updated');
const showDormant = document.getElementById('show-dormant');
const refreshBtn = document.getElementById('refresh-btn');

// The elements of the sessions near the view (and of the focused one), by
// session id: a session far from the view has none.
const cards = new Map();
// Per element: its child nodes that updates write to, the session as of the
// last update (read by the click handler), and whether the children lag
// behind that session.
const parts = new WeakMap();
// The sessions shown, in page order, and each one's place in it.
let ordered = [];
let places = new Map();
let viewMode = 'office';
let latest = [];

export function shortModel(model) {
  if (!model) return '';
  for (const [needle, name] of [
    ['opus', 'Opus'],
    ['sonnet', 'Sonnet'],
    ['haiku', 'Haiku'],
    ['fable', 'Fable'],
  ]) {
    if (model.includes(needle)) return name;
  }
  return model.split('-').slice(0, 2).join('-');
}

export function relTime(ms, nowMs = Date.now()) {
  if (!ms) return '';
  const P = L();
  const d = Math.max(0, nowMs - ms) / 1000;
  if (d < 5) return P.rel.now;
  if (d < 60) return P.rel.sec(Math.floor(d));
  if (d < 3600) return P.rel.min(Math.floor(d / 60));
  return P.rel.hour(Math.floor(d / 3600));
}

const str = (v) => (typeof v === 'string' ? v : '');

// The list comes from outside the page: take only what has the expected
// type, so one odd record cannot break the whole village.
function cleanSession(s) {
  if (!s || typeof s !== 'object' || typeof s.session_id !== 'string' || !s.session_id) return null;
  const last = Number(s.last_ms);
  return {
    session_id: s.session_id,
    project: str(s.project),
    title: str(s.title),
    cwd: str(s.cwd),
    branch: str(s.branch),
    model: str(s.model),
    tool: str(s.tool),
    state: str(s.state),
    is_subagent: s.is_subagent === true,
    parent: str(s.parent),
    last_ms: Number.isFinite(last) && last > 0 ? last : 0,
    waiting_for: str(s.waiting_for),
  };
}

function displayName(s) {
  return s.project || s.session_id.slice(0, 8);
}

function focusTarget(s) {
  return s.is_subagent && s.parent ? s.parent : s.session_id;
}

function focusSession(node) {
  const s = parts.get(node)?.session;
  if (!s) return;
  node.dataset.focusing = '1';
  invoke('focus_session', { sessionId: focusTarget(s), cwd: s.cwd })
    .then(
      (text) => toast(text, true),
      (err) => toast(errorText(err), false),
    )
    .finally(() => {
      setTimeout(() => {
        node.dataset.focusing = '0';
      }, SETTLE_MS);
    });
}

// An element never moves once it is in the document: re-inserting one
// restarts its animations and, in WebKit, rebuilds its layers and keeps the
// old ones for good. Each one is placed in its cell of the village instead,
// computed here from its index (a grid ordered by CSS costs the engines time
// that grows with the square of the number of cards on every layout).
function placeAt(node, index) {
  const part = parts.get(node);
  if (part.order === index && part.cells === cells) return;
  part.order = index;
  part.cells = cells;
  const col = index % cells.cols;
  const row = (index - col) / cells.cols;
  node.style.left = `${cells.left + col * (cells.width + cells.gap)}px`;
  node.style.top = `${cells.top + row * (cells.height + cells.gap)}px`;
}

// The cells: as many columns of at least --cell-min as fit, sharing the
// width, and a row height taken from the probe, a built card or row that is
// never shown, so the cells follow fonts, language and view.
let cells = null;
const probe = el('div', 'cell-probe');
probe.setAttribute('aria-hidden', 'true');

function measureCells() {
  const list = viewMode === 'list';
  if (!probe.isConnected || probe.dataset.view !== viewMode) {
    probe.replaceChildren();
    const inner = el('div', list ? 'row-card' : 'desk-card');
    const sample = cleanSession({ session_id: 'probe', project: 'probe', title: 'probe', state: 'idle' });
    parts.set(inner, { refs: null, session: sample, stale: true });
    parts.get(inner).refs = list ? buildRow(inner, sample) : buildCard(inner, sample);
    updateCard(inner, sample);
    probe.append(inner);
    probe.dataset.view = viewMode;
  }
  // Outside the village, so it is no part of its order, counts or keyboard path.
  if (!probe.isConnected) document.body.append(probe);
  const style = getComputedStyle(office);
  const px = (v) => parseFloat(v) || 0;
  const left = px(style.paddingLeft);
  const top = px(style.paddingTop);
  const gap = px(style.rowGap);
  const room = Math.max(0, office.clientWidth - left - px(style.paddingRight));
  const min = px(style.getPropertyValue('--cell-min')) || 180;
  const cols = list ? 1 : Math.max(1, Math.floor((room + gap) / (min + gap)));
  const width = Math.max(0, (room - gap * (cols - 1)) / cols);
  const height = probe.firstChild.offsetHeight;
  const bottom = px(style.paddingBottom);
  if (cells && cells.cols === cols && cells.width === width && cells.height === height && cells.gap === gap &&
      cells.left === left && cells.top === top && cells.bottom === bottom) {
    return false;
  }
  cells = { cols, width, height, gap, left, top, bottom };
  office.style.setProperty('--cell-w', `${width}px`);
  office.style.setProperty('--cell-h', `${height}px`);
  probe.style.width = `${width}px`;
  return true;
}

// The scroll area ends a padding below the last row.
function sizeVillage() {
  const rows = Math.ceil(ordered.length / cells.cols);
  const end = rows ? cells.top + rows * cells.height + (rows - 1) * cells.gap + cells.bottom : 0;
  office.style.setProperty('--village-h', `${end}px`);
}

// The element of the i-th session shown, built and brought up to date,
// made when the session has none.
function elementAt(i, nowMs = Date.now()) {
  const s = ordered[i];
  let node = cards.get(s.session_id);
  if (!node) {
    node = buildShell(s);
    office.append(node);
    cards.set(s.session_id, node);
  }
  const part = parts.get(node);
  fill(node);
  placeAt(node, i);
  if (part.stale) updateCard(node, part.session, nowMs);
  return node;
}

// Elements sit in the document in arrival order, so Tab would follow that
// rather than what the eye sees: between elements it steps along `ordered`
// (making the next one when it is far from the view), and leaving the
// village it goes on from the element at the matching end of the document,
// where the engine's own step then leaves the village.
function stepFocus(node, back) {
  const i = places.get(parts.get(node)?.session.session_id) ?? -1;
  if (i < 0 || cards.get(ordered[i].session_id) !== node) return false;
  const j = back ? i - 1 : i + 1;
  if (j >= 0 && j < ordered.length) {
    elementAt(j).focus();
    return true;
  }
  const edge = back ? emptyBox.nextElementSibling : office.lastElementChild;
  if (edge && edge !== node && edge !== emptyBox) edge.focus({ preventScroll: true });
  return false;
}

// Tab arriving from outside the village lands on whichever element comes
// first (or last) in the document; it is sent on to the first (or last) in
// view order.
let tabbing = null;
document.addEventListener(
  'keydown',
  (e) => {
    tabbing = e.key === 'Tab' && !e.altKey && !e.ctrlKey && !e.metaKey ? (e.shiftKey ? 'back' : 'forward') : null;
  },
  true,
);
document.addEventListener('keyup', () => (tabbing = null), true);

function bindActivation(node) {
  node.tabIndex = 0;
  node.setAttribute('role', 'button');
  node.addEventListener('click', () => focusSession(node));
  node.addEventListener('keydown', (e) => {
    if (e.target !== node) return;
    if (e.key === 'Tab' && !e.altKey && !e.ctrlKey && !e.metaKey) {
      if (stepFocus(node, e.shiftKey)) e.preventDefault();
      return;
    }
    if (e.repeat) return;
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      focusSession(node);
    }
  });
}

// A session near the view gets an element: a shell that carries its place,
// role, label and state, and then its children. Sessions far from the view
// have none, so thousands of sessions cost the engine (and a switch of view)
// no more than the few in view.
function buildShell(s) {
  const node = el('div', viewMode === 'list' ? 'row-card' : 'desk-card');
  node.dataset.id = s.session_id;
  node.title = L().card.jump;
  parts.set(node, { refs: null, session: s, stale: true });
  bindActivation(node);
  return node;
}

function fill(node) {
  const part = parts.get(node);
  if (part.refs) return;
  part.refs = node.classList.contains('row-card') ? buildRow(node, part.session) : buildCard(node, part.session);
  part.stale = true;
}

function buildCard(node, s) {
  const P = L();
  const refs = {
    hint: el('span', 'focus-hint', P.card.open),
    badge: el('span', 'sub-badge', P.card.badge),
    scene: buildChar(projectStyle(displayNameForStyle(s))),
    name: el('div', 'name'),
    task: el('div', 'task'),
    branch: el('span', 'branch'),
    model: el('span', 'model'),
    chip: el('span', 'state-chip'),
    rel: el('span', 'rel'),
  };
  refs.bubble = refs.scene.querySelector('.bubble');
  const sub = el('div', 'sub');
  sub.append(refs.branch, refs.model);
  const line = el('div', 'line');
  line.append(refs.chip, refs.rel);
  const meta = el('div', 'meta');
  meta.append(refs.name, refs.task, sub, line);
  // The frame's two glow layers (the waiting pulse, party colours).
  node.append(refs.hint, refs.badge, refs.scene, meta, el('span', 'halo-1'), el('span', 'halo-2'));
  return refs;
}

function buildRow(node, s) {
  const refs = {
    dot: el('span', 'r-dot'),
    project: el('span', 'r-project'),
    task: el('span', 'r-task'),
    tool: el('span', 'r-tool'),
    branch: el('span', 'r-branch'),
    model: el('span', 'r-model'),
    chip: el('span', 'state-chip r-state'),
    rel: el('span', 'r-rel'),
  };
  refs.dot.style.background = projectStyle(displayNameForStyle(s)).shirt;
  node.append(refs.dot, refs.project, refs.task, refs.tool, refs.branch, refs.model, refs.chip, refs.rel);
  return refs;
}

// Why a waiting session waits, when the back end knows ("" otherwise, and
// with a back end that does not send the field).
function waitingLabel(P, s) {
  if (s.state !== 'waiting' || !Object.hasOwn(P.waitingFor, s.waiting_for)) return '';
  const label = P.waitingFor[s.waiting_for];
  return typeof label === 'function' ? label(s.tool || '') : label;
}

function displayNameForStyle(s) {
  return s.project || s.session_id;
}

// Brings the element up to `s`: its own attributes always, its children
// only when they are built and near the viewport (`near`); otherwise they are
// marked stale and caught up when they come into view.
export function updateCard(node, s, nowMs = Date.now(), near = true) {
  const P = L();
  const part = parts.get(node);
  part.session = s;
  const name = displayName(s);
  const stateText = Object.hasOwn(P.state, s.state) ? P.state[s.state] : s.state;
  const reason = waitingLabel(P, s);
  setAttr(node, 'data-state', s.state);
  setClass(node, 'subagent', s.is_subagent);
  setAttr(node, 'aria-label', [name, stateText, reason, s.title].filter(Boolean).join(' — '));
  if (!part.refs || !near) {
    part.stale = true;
    return;
  }
  part.stale = false;
  const { refs } = part;
  const verb = P.tool[s.tool] ?? (s.tool ? `⚙ ${s.tool}` : '');
  const task = s.title || (s.is_subagent ? P.card.subFallback : P.card.dash);
  const branch = s.branch ? `⎇ ${s.branch}` : '';
  const rel = relTime(s.last_ms, nowMs);

  // A card's chip says why it waits when that is known; a row has a column for it.
  setText(refs.chip, reason && refs.name ? reason : stateText);
  setAttr(refs.chip, 'data-state', s.state);
  setText(refs.branch, branch);
  setText(refs.model, shortModel(s.model));
  setText(refs.rel, rel);

  if (refs.bubble) {
    let say = null;
    if (s.state === 'working') say = verb || P.card.bubbleWorking;
    else if (s.state === 'thinking') say = '…';
    else if (s.state === 'waiting') say = '!';
    if (say === null) {
      setAttr(refs.bubble, 'data-show', '0');
    } else {
      setText(refs.bubble, say);
      setAttr(refs.bubble, 'data-show', '1');
    }
  }
  if (refs.name) {
    setText(refs.name, name);
    setText(refs.task, task);
    setTitle(refs.task, task);
  } else {
    setText(refs.project, s.is_subagent ? `↳ ${name}` : name);
    setText(refs.task, task);
    setText(refs.tool, s.state === 'working' ? verb : reason);
  }
}

const STAT_KEYS = ['waiting', 'working', 'thinking', 'idle'];
const statPills = STAT_KEYS.map((key) => {
  const pill = el('span', `stat s-${key}`);
  statsBox.append(pill);
  return pill;
});

// Every field that shows; most of a large fleet is the same from one list
// to the next and needs no work at all.
const SESSION_KEYS = Object.keys(cleanSession({ session_id: '-' }));
function sameSession(a, b) {
  if (a === b) return true;
  for (const key of SESSION_KEYS) if (a[key] !== b[key]) return false;
  return true;
}

// A record the bridge hands over again unchanged (the same object) is
// cleaned once.
const cleanedOf = new WeakMap();
function cleaned(raw) {
  if (!raw || typeof raw !== 'object') return null;
  let s = cleanedOf.get(raw);
  if (s === undefined) cleanedOf.set(raw, (s = cleanSession(raw)));
  return s;
}

// `everything`: texts that do not come from the list changed too (the
// language), so unchanged sessions are rewritten as well.
export function render(list, everything = false) {
  const P = L();
  const nowMs = Date.now();
  const showAsleep = showDormant.checked;
  const counts = { waiting: 0, working: 0, thinking: 0, idle: 0 };
  const seen = new Set();
  if (!cells) measureCells();
  ordered = [];
  places = new Map();
  for (const raw of list) {
    const s = cleaned(raw);
    // A repeated id would fight over one element; the first (highest ranked) wins.
    if (!s || seen.has(s.session_id)) continue;
    seen.add(s.session_id);
    if (Object.hasOwn(counts, s.state)) counts[s.state]++;
    if (!showAsleep && s.state === 'dormant') continue;
    places.set(s.session_id, ordered.length);
    ordered.push(s);
  }
  // An element whose session is no longer shown leaves; the others follow
  // their session to its place. Their children are written below, once the
  // page knows which are in view.
  for (const [id, node] of cards) {
    const i = places.get(id);
    if (i === undefined) {
      node.remove();
      cards.delete(id);
      continue;
    }
    const part = parts.get(node);
    if (everything || !sameSession(part.session, ordered[i])) updateCard(node, ordered[i], nowMs, false);
    placeAt(node, i);
  }
  if (emptyBox.hidden !== ordered.length > 0) emptyBox.hidden = ordered.length > 0;
  sizeVillage();
  showNear(nowMs);

  STAT_KEYS.forEach((key, i) => setText(statPills[i], `${P.stats[key]} ${counts[key]}`));
  stampUpdated(nowMs);
}

function stampUpdated(nowMs) {
  const P = L();
  setText(updatedText, P.updated(new Date(nowMs).toLocaleTimeString(P.locale)));
}

// Builds and catches up the elements within a screenful of the visible part
// of the village, and drops those far beyond it.
function showNear(nowMs = Date.now()) {
  if (!ordered.length) return;
  // A small village is built whole.
  let from = 0;
  let to = ordered.length;
  if (to > SMALL_VILLAGE) {
    const view = office.clientHeight;
    const reach = Math.max(view, 200);
    const pitch = cells.height + cells.gap;
    if (pitch > 0) {
      const first = Math.floor((office.scrollTop - reach - cells.top) / pitch);
      const last = Math.floor((office.scrollTop + view + reach - cells.top) / pitch);
      from = Math.min(to, Math.max(0, first) * cells.cols);
      to = Math.min(to, (Math.max(0, last) + 1) * cells.cols);
    }
  }
  for (let i = from; i < to; i++) {
    const part = parts.get(elementAt(i, nowMs));
    setText(part.refs.rel, relTime(part.session.last_ms, nowMs));
  }
  // Far means more than the shown span again on either side.
  const span = to - from;
  if (cards.size > 3 * span + 64) {
    for (const [id, node] of cards) {
      const i = places.get(id);
      // The focused one stays, wherever it is.
      if ((i < from - span || i >= to + span) && node !== document.activeElement) {
        node.remove();
        cards.delete(id);
      }
    }
  }
}

const SMALL_VILLAGE = 64;
let nearQueued = false;
function queueShowNear() {
  if (nearQueued) return;
  nearQueued = true;
  requestAnimationFrame(() => {
    nearQueued = false;
    showNear();
  });
}

// A new width or row height moves every element to its new cell.
function relayout() {
  if (!measureCells()) return;
  for (const [id, node] of cards) placeAt(node, places.get(id));
  sizeVillage();
  showNear();
}

// Texts written only when an element is built follow the language too.
function relabelBuilt() {
  const P = L();
  for (const node of cards.values()) {
    setTitle(node, P.card.jump);
    const { refs } = parts.get(node);
    if (!refs) continue;
    setText(refs.hint, P.card.open);
    setText(refs.badge, P.card.badge);
  }
}

function switchView(mode) {
  if (mode === viewMode || (mode !== 'office' && mode !== 'list')) return;
  viewMode = mode;
  for (const node of cards.values()) node.remove();
  cards.clear();
  ordered = [];
  places = new Map();
  setClass(office, 'view-list', mode === 'list');
  cells = null;
  for (const btn of document.querySelectorAll('#view-switch [data-view]')) {
    setClass(btn, 'active', btn.dataset.view === mode);
    setAttr(btn, 'aria-pressed', String(btn.dataset.view === mode));
  }
  render(latest);
}

function purgeStale() {
  refreshBtn.disabled = true;
  invoke('purge_stale')
    .then(
      () => toast(L().toast.refreshed, true),
      (err) => toast(errorText(err), false),
    )
    .finally(() => {
      setTimeout(() => {
        refreshBtn.disabled = false;
      }, SETTLE_MS);
    });
}

// ---- start-up ----

applyStatic();
invoke('set_lang', { lang: getLang() }).catch(() => {});

const usageBar = createUsageBar({ root: document.getElementById('usagebar'), invoke, L });
const updateButton = createUpdateButton({ button: document.getElementById('update-btn'), invoke, L });

listen('fleet-update', (e) => {
  const payload = e ? e.payload : undefined;
  const start = performance.now();
  if (payload != null && payload === latest) {
    // The same list again: only the times move on.
    const nowMs = Date.now();
    showNear(nowMs);
    stampUpdated(nowMs);
  } else {
    if (payload == null) latest = [];
    else if (Array.isArray(payload)) latest = payload;
    else return; // not a list: keep what is shown
    render(latest);
  }
  // Seen by profilers and performance observers (the benchmarks); not kept
  // in the page's own timeline, which would grow by one a second.
  performance.measure('fleet-update', { start });
  performance.clearMeasures('fleet-update');
});
listen('usage-update', (e) => usageBar.renderUsage(e ? e.payload : undefined));

document.getElementById('view-switch').addEventListener('click', (e) => {
  const btn = e.target.closest('[data-view]');
  if (btn) switchView(btn.dataset.view);
});
document.getElementById('lang-switch').addEventListener('click', (e) => {
  const btn = e.target.closest('[data-lang]');
  if (btn) setLang(btn.dataset.lang);
});
showDormant.addEventListener('change', () => render(latest));
office.addEventListener('scroll', queueShowNear, { passive: true });
new ResizeObserver(relayout).observe(office);
new ResizeObserver(relayout).observe(probe);
// A shell reached by the keyboard gets its children at once.
office.addEventListener('focusin', (e) => {
  const node = e.target;
  const part = parts.get(node);
  if (!part) return;
  const from = e.relatedTarget;
  if (tabbing && ordered.length && !(from && office.contains(from))) {
    const entry = elementAt(tabbing === 'back' ? ordered.length - 1 : 0);
    tabbing = null;
    if (entry !== node) {
      entry.focus();
      return;
    }
  }
  fill(node);
  if (part.stale) updateCard(node, part.session);
});
refreshBtn.addEventListener('click', purgeStale);

onLangChange((code) => {
  applyStatic();
  relabelBuilt();
  render(latest, true);
  usageBar.repaint();
  updateButton.retitle();
  invoke('set_lang', { lang: code }).catch(() => {});
});

try {
  initBgm({ toast, getPack: () => L(), onLangChange, getLang });
} catch (err) {
  // Without music the village still works.
  console.error(err);
}

function onLoaded() {
  invoke('refresh').catch(() => {});
  updateButton.checkUpdate();
  setInterval(() => updateButton.checkUpdate(), UPDATE_EVERY_MS);
}
if (document.readyState === 'complete') onLoaded();
else window.addEventListener('load', onLoaded, { once: true });
