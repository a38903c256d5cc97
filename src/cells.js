// The village's layout: fixed cells, as many columns as fit, each element
// placed in its cell by index, and elements only for the sessions near the
// view (virtual cells).

import { L, getLang } from './i18n.js';
import { el, setText } from './dom.js';
import { page, office } from './page-state.js';
import { buildShell, bringUp, buildCard, buildRow, updateCard } from './cards.js';
import { cleanSession, relTime, sessionKey } from './sessions.js';

// A village up to this size has an element for every session.
const SMALL_VILLAGE = 64;

// An element never moves once it is in the document: re-inserting one
// restarts its animations and, in WebKit, rebuilds its layers and keeps the
// old ones for good. Each one is placed in its cell of the village instead,
// computed here from its index (a grid ordered by CSS costs the engines time
// that grows with the square of the number of cards on every layout).
export function placeAt(node, index) {
  const part = page.parts.get(node);
  const { cells } = page;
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
export const probe = el('div', 'cell-probe');
probe.setAttribute('aria-hidden', 'true');

// Measures the cells for the view; true when they changed.
export function measureCells() {
  const list = page.viewMode === 'list';
  // Rebuilt for each view and language: its texts are in the page's words.
  const kind = `${page.viewMode} ${getLang()}`;
  if (!probe.isConnected || probe.dataset.kind !== kind) {
    probe.replaceChildren();
    const inner = el('div', list ? 'row-card' : 'desk-card');
    // Every line of a card filled, the waiting reason on its chip, so no
    // card holds more than the probe.
    const sample = cleanSession({
      session_id: 'probe',
      project: 'probe',
      title: `${L().card.jump} ${L().card.jump}`,
      branch: 'probe',
      model: 'probe',
      tool: 'probe',
      state: 'waiting',
      waiting_for: 'approval',
      last_ms: 1,
    });
    page.parts.set(inner, { refs: null, session: sample, stale: true });
    page.parts.get(inner).refs = list ? buildRow(inner, sample) : buildCard(inner, sample);
    updateCard(inner, sample);
    probe.append(inner);
    probe.dataset.kind = kind;
  }
  // Outside the village, so it is no part of its order, counts or keyboard path.
  if (!probe.isConnected) document.body.append(probe);
  const style = getComputedStyle(office);
  const px = (v) => parseFloat(v) || 0;
  const left = px(style.paddingLeft);
  const top = px(style.paddingTop);
  const gap = px(style.rowGap);
  const room = Math.max(0, office.clientWidth - left - px(style.paddingRight));
  const min = px(style.getPropertyValue('--cell-min')) || 190;
  const cols = list ? 1 : Math.max(1, Math.floor((room + gap) / (min + gap)));
  const width = Math.max(0, (room - gap * (cols - 1)) / cols);
  const height = probe.firstChild.offsetHeight;
  const bottom = px(style.paddingBottom);
  const was = page.cells;
  if (was && was.cols === cols && was.width === width && was.height === height && was.gap === gap &&
      was.left === left && was.top === top && was.bottom === bottom) {
    return false;
  }
  page.cells = { cols, width, height, gap, left, top, bottom };
  office.style.setProperty('--cell-w', `${width}px`);
  office.style.setProperty('--cell-h', `${height}px`);
  probe.style.width = `${width}px`;
  return true;
}

// The scroll area ends a padding below the last row.
let villageHeight = null;
export function sizeVillage() {
  const { cells } = page;
  const rows = Math.ceil(page.ordered.length / cells.cols);
  const end = rows ? cells.top + rows * cells.height + (rows - 1) * cells.gap + cells.bottom : 0;
  if (end === villageHeight) return;
  villageHeight = end;
  office.style.setProperty('--village-h', `${end}px`);
}

// The element of the i-th session shown, built and brought up to date,
// made when the session has none.
export function elementAt(i, nowMs = Date.now()) {
  const s = page.ordered[i];
  const key = sessionKey(s);
  let node = page.cards.get(key);
  if (!node) {
    node = buildShell(s);
    office.append(node);
    page.cards.set(key, node);
  }
  bringUp(node, nowMs);
  placeAt(node, i);
  return node;
}

// Builds and catches up the elements within a screenful of the visible part
// of the village, and drops those far beyond it.
export function showNear(nowMs = Date.now()) {
  const { ordered, cells, cards, places } = page;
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
    const part = page.parts.get(elementAt(i, nowMs));
    setText(part.refs.rel, relTime(part.session.last_ms, nowMs));
  }
  // Far means more than the shown span again on either side.
  const span = to - from;
  if (cards.size > 3 * span + 64) {
    for (const [id, node] of cards) {
      const i = places.get(id);
      // The focused one stays, wherever it is.
      if ((i < from - span || i >= to + span) && !node.contains(document.activeElement)) {
        node.remove();
        cards.delete(id);
      }
    }
  }
}

let nearQueued = false;
export function queueShowNear() {
  if (nearQueued) return;
  nearQueued = true;
  requestAnimationFrame(() => {
    nearQueued = false;
    showNear();
  });
}

// A new width or row height moves every element to its new cell.
export function relayout() {
  if (!measureCells()) return;
  for (const [id, node] of page.cards) placeAt(node, page.places.get(id));
  sizeVillage();
  showNear();
}

// The cells are measured again for the next render (a new view).
export function forgetCells() {
  page.cells = null;
  villageHeight = null;
}
