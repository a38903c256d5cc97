// The other machines: the hosts strip in the status bar (each host's state
// and why it is not connected), the host filter in the header, and what the
// village needs to know of them (whose a card is, which are out of touch).

import { L, getLang } from './i18n.js';
import { el, setTitle, setAttr, setClass } from './dom.js';
import { page, office } from './page-state.js';

const strip = document.getElementById('hosts');
const filter = document.getElementById('host-filter');

// The filter's values: every machine, this machine, or a host's name (which
// never holds a space or a star).
const ALL = '*';
const HERE = ' ';
let chosen = ALL;

const STATES = ['connecting', 'connected', 'failed'];
const MARKS = { connecting: '◌', connected: '●', failed: '✕' };

const text = (v) => (typeof v === 'string' ? v : '');

// The list comes from outside the page: only what has the expected types.
function cleanHosts(list) {
  if (!Array.isArray(list)) return [];
  const out = [];
  for (const h of list) {
    if (!h || typeof h !== 'object' || typeof h.host !== 'string' || !h.host) continue;
    const sessions = Number(h.sessions);
    out.push({
      host: h.host,
      state: STATES.includes(h.state) ? h.state : 'failed',
      error: text(h.error),
      error_ja: text(h.error_ja),
      sessions: Number.isFinite(sessions) && sessions > 0 ? sessions : 0,
    });
  }
  return out;
}

// A session whose machine is not connected now: what it shows may be old.
export function outOfTouch(s) {
  return s.host !== '' && page.hosts.get(s.host)?.state !== 'connected';
}

// The chip on another machine's card or row: its machine, and whether it is
// out of touch.
export function hostChip(s) {
  return outOfTouch(s) ? `⚠ ${s.host} · ${L().hosts.outOfTouch}` : s.host;
}

// Whether the filter lets the sessions of `host` ("" this machine) show.
export function shownHost(host) {
  return chosen === ALL || (chosen === HERE ? host === '' : chosen === host);
}

function errorOf(h) {
  return getLang() === 'ja' && h.error_ja ? h.error_ja : h.error;
}

// What the strip and the filter were last painted from: the back end
// sends its list with every fleet, mostly unchanged, and an open filter must
// not be rebuilt under the pointer.
let painted = '';

// The strip and the filter, in the page's language.
export function paintHosts() {
  const P = L();
  const hosts = [...page.hosts.values()];
  const now = JSON.stringify([getLang(), hosts]);
  if (now === painted) return;
  painted = now;
  strip.hidden = hosts.length === 0;
  filter.hidden = hosts.length === 0;
  // The list keeps a column for the machine once there is more than one.
  setClass(office, 'multi-host', hosts.length > 0);
  const pills = hosts.map((h) => {
    const error = errorOf(h);
    let say = `${MARKS[h.state]} ${h.host}`;
    if (h.state === 'connected') say += ` · ${h.sessions}`;
    else say += `: ${error || P.hosts.state[h.state]}`;
    const pill = el('span', 'host-pill', say);
    pill.dataset.state = h.state;
    pill.dataset.host = h.host;
    pill.title = [h.host, P.hosts.state[h.state], error].filter(Boolean).join(' — ');
    return pill;
  });
  strip.replaceChildren(...pills);

  setTitle(filter, P.hosts.filter);
  setAttr(filter, 'aria-label', P.hosts.filter);
  const options = [[ALL, P.hosts.all], [HERE, P.hosts.here], ...hosts.map((h) => [h.host, h.host])];
  filter.replaceChildren(
    ...options.map(([value, label]) => {
      const option = el('option', '', label);
      option.value = value;
      return option;
    }),
  );
  filter.value = chosen;
}

// Follows the back end's list of hosts; `onChange` shows the village again
// when what it draws from them changed (machines, states, the filter).
export function initHosts({ listen, onChange }) {
  listen('hosts-update', (e) => {
    const list = cleanHosts(e ? e.payload : undefined);
    const was = JSON.stringify([...page.hosts.values()].map((h) => [h.host, h.state]));
    page.hosts = new Map(list.map((h) => [h.host, h]));
    if (chosen !== ALL && chosen !== HERE && !page.hosts.has(chosen)) chosen = ALL;
    paintHosts();
    if (JSON.stringify(list.map((h) => [h.host, h.state])) !== was) onChange();
  });
  filter.addEventListener('change', () => {
    chosen = filter.value;
    onChange();
  });
}
