// The usage bar: what is left of each rate-limit window and when it resets.
// Everything received is put into the bar as text.

import { el } from './dom.js';

const WINDOWS = [
  ['five_hour', 'five'],
  ['seven_day', 'week'],
  ['seven_day_opus', 'weekOpus'],
];

// Time left until `resetsAt` (seconds since the epoch), in the pack's words.
export function resetText(resetsAt, P, nowMs = Date.now()) {
  if (!resetsAt) return '';
  const d = Math.floor(resetsAt - nowMs / 1000);
  if (d <= 0) return P.remain.soon;
  const days = Math.floor(d / 86400);
  const hours = Math.floor((d % 86400) / 3600);
  const mins = Math.floor((d % 3600) / 60);
  if (days >= 1) return P.remain.days(days, hours);
  if (hours >= 1) return P.remain.hours(hours, mins);
  return P.remain.mins(mins);
}

export function clockText(resetsAt, locale) {
  if (!resetsAt) return '';
  return new Date(resetsAt * 1000).toLocaleString(locale, {
    month: 'numeric',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });
}

export function usageLevel(remaining) {
  if (remaining < 5) return 'danger';
  if (remaining < 20) return 'warn';
  return 'ok';
}

function windowItem(label, w, P, nowMs) {
  const raw = Number(w.utilization);
  const used = Number.isFinite(raw) ? Math.min(100, Math.max(0, raw)) : 0;
  const remaining = Math.round(100 - used);
  const resetsAt = Number.isFinite(Number(w.resets_at)) ? Number(w.resets_at) : 0;
  const reset = resetText(resetsAt, P, nowMs);
  const item = el('span', 'ub-item');
  item.dataset.level = usageLevel(remaining);
  // Without a reset time there is nothing to say after the numbers.
  if (reset) item.title = P.usage.resetTitle(clockText(resetsAt, P.locale), reset);
  const track = el('span', 'ub-track');
  const fill = el('span', 'ub-fill');
  fill.style.width = `${used}%`;
  track.append(fill);
  item.append(el('span', 'ub-label', label), track, el('span', 'ub-pct', P.usage.remain(remaining)));
  if (reset) item.append(el('span', 'ub-reset', P.usage.reset(reset)));
  return item;
}

// What a failed record says, in the pack's words: from its code and detail
// when the pack knows the code, else the back end's own text.
export function failureText(P, code, detail, error) {
  const why = Object.hasOwn(P.usage.why, code) ? P.usage.why[code](detail) : error;
  return P.usage.cant(why || P.usage.unknown);
}

// A record's failure as the bar keeps it: no sign-in at all is no fault.
function failureOf(u) {
  const str = (v) => (typeof v === 'string' ? v : '');
  const code = str(u.error_code);
  return { kind: code === 'no_credentials' ? 'signin' : 'error', code, detail: str(u.error_detail), error: str(u.error) };
}

// The label of a window the service lists: "5h", "Week", "Week · Sonnet";
// a kind the pack does not know is shown by its name.
export function windowLabel(kind, model, P) {
  const base = Object.hasOwn(P.usage.win, kind) ? P.usage.win[kind] : kind;
  return model ? `${base} · ${model}` : base;
}

// One item per window: every window of the list the back end sends, in its
// order, or the three fixed windows of a back end that sends no list.
export function windowItems(usage, P, nowMs) {
  const items = [];
  const listed = Array.isArray(usage.windows) ? usage.windows : [];
  for (const w of listed) {
    if (!w || typeof w !== 'object' || typeof w.kind !== 'string' || !w.kind) continue;
    const model = typeof w.model === 'string' ? w.model : '';
    items.push(windowItem(windowLabel(w.kind, model, P), w, P, nowMs));
  }
  if (items.length > 0) return items;
  for (const [key, labelKey] of WINDOWS) {
    const w = usage[key];
    if (w && typeof w === 'object') items.push(windowItem(P.usage[labelKey], w, P, nowMs));
  }
  return items;
}

// `root` is the bar; `invoke` the bridge call; `L` returns the current pack.
export function createUsageBar({ root, invoke, L }) {
  let lastGoodUsage = null;
  let lastGoodAt = 0;
  // What the bar shows now, so a language change can paint the same thing.
  let shown = { kind: 'loading' };

  function errorLine(text) {
    const line = el('span', 'ub-error', text);
    // One line; a narrow window cuts it, the tooltip has it whole.
    line.title = text;
    root.replaceChildren(line);
  }

  function paint() {
    const P = L();
    const nowMs = Date.now();
    if (shown.kind === 'loading') {
      root.replaceChildren(el('span', 'ub-loading', P.usage.loading));
      return;
    }
    if (shown.kind === 'error') {
      errorLine(failureText(P, shown.code, shown.detail, shown.error));
      return;
    }
    if (shown.kind === 'signin') {
      // A quiet hint, not an error: there is nothing to fetch with.
      const hint = el('span', 'ub-hint', P.usage.signIn);
      if (shown.detail) hint.title = P.usage.signInTitle(shown.detail);
      root.replaceChildren(hint);
      return;
    }
    const items = windowItems(lastGoodUsage, P, nowMs);
    if (items.length === 0) {
      errorLine(P.usage.noData);
    } else {
      root.replaceChildren(...items);
    }
    if (shown.kind === 'stale') {
      const mins = Math.max(1, Math.round((nowMs - lastGoodAt) / 60000));
      const note = el('span', 'ub-stale', P.usage.stale(mins));
      note.title = P.usage.staleTitle;
      root.append(note);
    }
  }

  function renderUsage(u) {
    if (!u || typeof u !== 'object') return;
    if (u.ok === true) {
      lastGoodUsage = u;
      lastGoodAt = Date.now();
      shown = { kind: 'fresh' };
    } else if (lastGoodUsage) {
      shown = { kind: 'stale' };
    } else {
      shown = failureOf(u);
    }
    paint();
  }

  function refresh() {
    shown = { kind: 'loading' };
    paint();
    invoke('refresh_usage').catch(() => {});
  }

  root.addEventListener('click', refresh);
  root.addEventListener('keydown', (e) => {
    if ((e.key === 'Enter' || e.key === ' ') && !e.repeat) {
      e.preventDefault();
      refresh();
    }
  });

  return { renderUsage, repaint: paint };
}
