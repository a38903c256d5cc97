// The kinds of agent the village shows (Claude Code, Codex, Gemini CLI): the
// name each goes by, and the filter in the header, there once the list holds
// more than one kind.

import { L, getLang } from './i18n.js';
import { fillSelect, setTitle, setAttr } from './dom.js';

const filter = document.getElementById('agent-filter');

// Product names, the same in both languages; a kind this page does not know
// (a newer machine's) goes by its own word.
const NAMES = { claude: 'Claude Code', codex: 'Codex', gemini: 'Gemini CLI' };
export const agentName = (agent) => (Object.hasOwn(NAMES, agent) ? NAMES[agent] : agent);

// The filter's value: every kind (never a kind's word, which has no star), or
// one kind.
const ALL = '*';
let chosen = ALL;
let painted = '';

// Whether the filter lets the sessions of `agent` show.
export function shownAgent(agent) {
  return chosen === ALL || chosen === agent;
}

// The filter for the kinds in the list (in the order first met), in the
// page's language. A choice whose kind has left the list shows every kind
// again; returns whether that changed what shows.
export function paintAgents(kinds) {
  const list = [...kinds];
  let changed = false;
  if (chosen !== ALL && !kinds.has(chosen)) {
    chosen = ALL;
    changed = true;
  }
  const now = JSON.stringify([getLang(), list, chosen]);
  if (now === painted) return changed;
  painted = now;
  filter.hidden = list.length < 2;
  const P = L();
  setTitle(filter, P.agents.filter);
  setAttr(filter, 'aria-label', P.agents.filter);
  const options = [[ALL, P.agents.all], ...list.map((k) => [k, agentName(k)])];
  fillSelect(filter, options, chosen);
  return changed;
}

// `onChange` shows the village again when the user picks a kind.
export function initAgents({ onChange }) {
  filter.addEventListener('change', () => {
    chosen = filter.value;
    onChange();
  });
}
