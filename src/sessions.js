// What the page makes of one session of the back end's list: the cleaned
// record and the texts shown for it.

import { L } from './i18n.js';

const str = (v) => (typeof v === 'string' ? v : '');
const count = (v) => (Number.isFinite(v) && v > 0 ? Math.floor(v) : 0);

// The list comes from outside the page: take only what has the expected
// type, so one odd record cannot break the whole village.
export function cleanSession(s) {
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
    request_id: str(s.request_id),
    request: str(s.request),
    context_tokens: count(s.context_tokens),
    context_limit: count(s.context_limit),
    compacting: s.compacting === true,
    host: str(s.host),
    cost_usd: Number.isFinite(s.cost_usd) && s.cost_usd > 0 ? s.cost_usd : 0,
    // An older machine's feed names no kind: Claude Code.
    agent: str(s.agent) || 'claude',
    // The rule "always allow" saves, in words, and where ("project", "user").
    always: str(s.always),
    always_scope: s.always_scope === 'user' ? 'user' : 'project',
    // A question's options, one line each, joined so that a change shows
    // as one field's; "" when it is answered in the terminal.
    options: Array.isArray(s.options) && s.options.every((o) => typeof o === 'string') ? s.options.join('\n') : '',
    // The terminal a reply can be typed into; "" when none.
    terminal: str(s.terminal),
  };
}

// A record the bridge hands over again unchanged (the same object) is
// cleaned once.
const cleanedOf = new WeakMap();
export function cleaned(raw) {
  if (!raw || typeof raw !== 'object') return null;
  let s = cleanedOf.get(raw);
  if (s === undefined) cleanedOf.set(raw, (s = cleanSession(raw)));
  return s;
}

// Every field that shows; most of a large fleet is the same from one list
// to the next and needs no work at all.
const SESSION_KEYS = Object.keys(cleanSession({ session_id: '-' }));
export function sameSession(a, b) {
  if (a === b) return true;
  for (const key of SESSION_KEYS) if (a[key] !== b[key]) return false;
  return true;
}

// What tells one session from every other: its id, and its machine when that
// is another one (two machines may well hold the same id).
export function sessionKey(s) {
  return s.host ? `${s.host}\n${s.session_id}` : s.session_id;
}

export function displayName(s) {
  return s.project || s.session_id.slice(0, 8);
}

// What the villager's look is drawn from.
export function styleName(s) {
  return s.project || s.session_id;
}

// The session whose terminal a click brings up: a subagent's parent.
export function focusTarget(s) {
  return s.is_subagent && s.parent ? s.parent : s.session_id;
}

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
  // Past two days, hours are too many to read at a glance.
  if (d < 48 * 3600) return P.rel.hour(Math.floor(d / 3600));
  return P.rel.day(Math.floor(d / 86400));
}

// A tool's name as shown: an MCP server's tool (mcp__server__tool) as
// "server · tool".
export function toolName(tool) {
  const mcp = /^mcp__(.+?)__(.+)$/.exec(tool);
  return mcp ? `${mcp[1]} · ${mcp[2]}` : tool;
}

// Why a waiting session waits, when the back end knows ("" otherwise, and
// with a back end that does not send the field).
export function waitingLabel(P, s) {
  if (s.state !== 'waiting' || !Object.hasOwn(P.waitingFor, s.waiting_for)) return '';
  const label = P.waitingFor[s.waiting_for];
  return typeof label === 'function' ? label(toolName(s.tool || '')) : label;
}

// A token count as people say it: 850, 142k, 1M, 1.2M.
export function tokenText(n) {
  if (n < 1000) return String(n);
  if (n < 999500) return `${Math.round(n / 1000)}k`;
  return `${(n / 1e6).toFixed(1).replace(/\.0$/, '')}M`;
}

// What a session has cost so far, as a bill says it: "$0.42", "$12.30",
// "$1,204"; below a cent "<$0.01"; nothing when nothing was spent.
export function costText(usd) {
  if (!(usd > 0)) return '';
  if (usd < 0.01) return '<$0.01';
  if (usd < 1000) return `$${usd.toFixed(2)}`;
  return `$${Math.round(usd).toLocaleString('en-US')}`;
}

// How full a session's context is: the share used (0 to 100), "142k / 200k"
// and whether it is close to automatic compaction; nothing when the back end
// did not say.
export function contextFill(s) {
  if (!s.context_limit) return null;
  const share = Math.min(100, (100 * s.context_tokens) / s.context_limit);
  return {
    share,
    text: `${tokenText(s.context_tokens)} / ${tokenText(s.context_limit)}`,
    near: share >= 80,
  };
}
