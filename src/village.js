// The back end's list into the village: which sessions are shown and where,
// the header's counts, and the switch between the village and the list.

import { L } from './i18n.js';
import { el, setText, setTitle, setAttr, setClass } from './dom.js';
import { page, office, emptyBox } from './page-state.js';
import { updateCard } from './cards.js';
import { forgetCells, measureCells, placeAt, showNear, sizeVillage } from './cells.js';
import { cleaned, sameSession, sessionKey } from './sessions.js';
import { shownHost } from './hosts.js';
import { paintAgents, shownAgent } from './agents.js';

const showDormant = document.getElementById('show-dormant');
const updatedText = document.getElementById('updated');

const STAT_KEYS = ['waiting', 'working', 'thinking', 'idle'];
// A pill is its word and its number; a narrow header shows only the number
// (and the word as the pill's tooltip).
const statPills = STAT_KEYS.map((key) => {
  const pill = el('span', `stat s-${key}`);
  const word = el('span', 'stat-word');
  const count = el('span', 'stat-n');
  pill.append(word, document.createTextNode(' '), count);
  document.getElementById('stats').append(pill);
  return { pill, word, count };
});

// Shows `list`. `everything`: texts that do not come from the list changed
// too (the language), so unchanged sessions are rewritten as well.
export function render(list, everything = false) {
  const P = L();
  const nowMs = Date.now();
  const showAsleep = showDormant.checked;
  const counts = { waiting: 0, working: 0, thinking: 0, idle: 0 };
  const seen = new Set();
  if (!page.cells) measureCells();
  const ordered = [];
  const places = new Map();
  const kinds = new Set();
  for (const raw of list) {
    const s = cleaned(raw);
    // A repeated id would fight over one element; the first (highest ranked) wins.
    const key = s && sessionKey(s);
    if (!s || seen.has(key)) continue;
    seen.add(key);
    // The counts add up every machine, whichever the village shows.
    if (Object.hasOwn(counts, s.state)) counts[s.state]++;
    kinds.add(s.agent);
    if (!showAsleep && s.state === 'dormant') continue;
    if (!shownHost(s.host) || !shownAgent(s.agent)) continue;
    places.set(key, ordered.length);
    ordered.push(s);
  }
  // The kind chosen has left: every kind shows again.
  if (paintAgents(kinds)) return render(list, everything);
  page.ordered = ordered;
  page.places = places;
  // An element whose session is no longer shown leaves; the others follow
  // their session to its place. Their children are written below, once the
  // page knows which are in view.
  for (const [id, node] of page.cards) {
    const i = places.get(id);
    if (i === undefined) {
      node.remove();
      page.cards.delete(id);
      continue;
    }
    const part = page.parts.get(node);
    if (everything || !sameSession(part.session, ordered[i])) updateCard(node, ordered[i], nowMs, false);
    placeAt(node, i);
  }
  if (emptyBox.hidden !== ordered.length > 0) emptyBox.hidden = ordered.length > 0;
  sizeVillage();
  showNear(nowMs);

  STAT_KEYS.forEach((key, i) => {
    const { pill, word, count } = statPills[i];
    setText(word, P.stats[key]);
    setText(count, String(counts[key]));
    setTitle(pill, `${P.stats[key]} ${counts[key]}`);
  });
  stampUpdated(nowMs);
}

// The same list again: only the times move on.
export function tick() {
  const nowMs = Date.now();
  showNear(nowMs);
  stampUpdated(nowMs);
}

function stampUpdated(nowMs) {
  const P = L();
  setText(updatedText, P.updated(new Date(nowMs).toLocaleTimeString(P.locale)));
}

export function switchView(mode) {
  if (mode === page.viewMode || (mode !== 'office' && mode !== 'list')) return;
  page.viewMode = mode;
  for (const node of page.cards.values()) node.remove();
  page.cards.clear();
  page.ordered = [];
  page.places = new Map();
  setClass(office, 'view-list', mode === 'list');
  forgetCells();
  for (const btn of document.querySelectorAll('#view-switch [data-view]')) {
    setClass(btn, 'active', btn.dataset.view === mode);
    setAttr(btn, 'aria-pressed', String(btn.dataset.view === mode));
  }
  render(page.latest);
}
