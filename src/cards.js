// The elements of the village: a card (villager, house and text) or a list
// row per session, built when the session comes near the view and kept up to
// date in place.

import { L } from './i18n.js';
import { projectStyle, buildChar } from './villager.js';
import { el, setText, setAttr, setTitle, setClass } from './dom.js';
import { page } from './page-state.js';
import { displayName, relTime, shortModel, styleName, waitingLabel } from './sessions.js';
import { hostChip, multiHost, outOfTouch } from './hosts.js';

// A session near the view gets an element: a shell that carries its place,
// role, label and state, and then its children. Sessions far from the view
// have none, so thousands of sessions cost the engine (and a switch of view)
// no more than the few in view. Clicks and keys reach it through the
// village's own listeners (keyboard.js).
export function buildShell(s) {
  const node = el('div', page.viewMode === 'list' ? 'row-card' : 'desk-card');
  node.dataset.id = s.session_id;
  if (s.host) node.dataset.host = s.host;
  node.title = L().card.jump;
  node.tabIndex = 0;
  node.setAttribute('role', 'button');
  page.parts.set(node, { refs: null, session: s, stale: true });
  return node;
}

// Builds the element's children once.
export function fill(node) {
  const part = page.parts.get(node);
  if (part.refs) return;
  part.refs = node.classList.contains('row-card') ? buildRow(node, part.session) : buildCard(node, part.session);
  part.stale = true;
}

export function buildCard(node, s) {
  const P = L();
  const refs = {
    hint: el('span', 'focus-hint', P.card.open),
    badge: el('span', 'sub-badge', P.card.badge),
    scene: buildChar(projectStyle(styleName(s))),
    name: el('div', 'name'),
    task: el('div', 'task'),
    branch: el('span', 'branch'),
    model: el('span', 'model'),
    chip: el('span', 'state-chip'),
    rel: el('span', 'rel'),
    host: el('span', 'host-chip'),
  };
  refs.bubble = refs.scene.querySelector('.bubble');
  const sub = el('div', 'sub');
  sub.append(refs.host, refs.branch, refs.model);
  const line = el('div', 'line');
  line.append(refs.chip, refs.rel);
  const meta = el('div', 'meta');
  meta.append(refs.name, refs.task, sub, line);
  // The frame's two glow layers (the waiting pulse, party colours).
  node.append(refs.hint, refs.badge, refs.scene, meta, el('span', 'halo-1'), el('span', 'halo-2'));
  return refs;
}

export function buildRow(node, s) {
  const refs = {
    dot: el('span', 'r-dot'),
    project: el('span', 'r-project'),
    task: el('span', 'r-task'),
    tool: el('span', 'r-tool'),
    branch: el('span', 'r-branch'),
    model: el('span', 'r-model'),
    chip: el('span', 'state-chip r-state'),
    rel: el('span', 'r-rel'),
    host: el('span', 'r-host host-chip'),
  };
  refs.dot.style.background = projectStyle(styleName(s)).shirt;
  node.append(refs.dot, refs.project, refs.host, refs.task, refs.tool, refs.branch, refs.model, refs.chip, refs.rel);
  return refs;
}

// Brings the element up to `s`: its own attributes always, its children
// only when they are built and near the viewport (`near`); otherwise they are
// marked stale and caught up when they come into view.
export function updateCard(node, s, nowMs = Date.now(), near = true) {
  const P = L();
  const part = page.parts.get(node);
  part.session = s;
  const name = displayName(s);
  const stateText = Object.hasOwn(P.state, s.state) ? P.state[s.state] : s.state;
  const reason = waitingLabel(P, s);
  const chip = multiHost() ? hostChip(s) : '';
  setAttr(node, 'data-state', s.state);
  setClass(node, 'subagent', s.is_subagent);
  setClass(node, 'out-of-touch', outOfTouch(s));
  setAttr(node, 'aria-label', [name, stateText, reason, s.title, chip].filter(Boolean).join(' — '));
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
  // Which machine, once there is more than one.
  setText(refs.host, chip);
  setClass(refs.host, 'shown', chip !== '');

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

// Builds the element's children if need be and catches them up.
export function bringUp(node, nowMs = Date.now()) {
  const part = page.parts.get(node);
  fill(node);
  if (part.stale) updateCard(node, part.session, nowMs);
  return part;
}

// Texts written only when an element is built follow the language too.
export function relabelBuilt() {
  const P = L();
  for (const node of page.cards.values()) {
    setTitle(node, P.card.jump);
    const { refs } = page.parts.get(node);
    if (!refs) continue;
    setText(refs.hint, P.card.open);
    setText(refs.badge, P.card.badge);
  }
}
