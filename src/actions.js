// What a click asks of the back end: bring an agent's terminal up, clear the
// finished sessions.

import { L } from './i18n.js';
import { page } from './page-state.js';
import { toast } from './toast.js';
import { invoke, errorText, SUPERSEDED } from './backend.js';
import { focusTarget } from './sessions.js';

// How long a card stays marked, and the refresh button disabled, after its
// call has settled: the feedback stays visible even when the answer is
// instant, and a double click does not purge twice.
const SETTLE_MS = 400;

export function focusSession(node) {
  const s = page.parts.get(node)?.session;
  if (!s) return;
  node.dataset.focusing = '1';
  // A session on another machine is focused through that machine's feed.
  const call = s.host
    ? invoke('focus_remote', { host: s.host, sessionId: focusTarget(s), cwd: s.cwd })
    : invoke('focus_session', { sessionId: focusTarget(s), cwd: s.cwd });
  call
    .then(
      (text) => toast(text, true),
      (err) => {
        // A newer click went ahead of this one; its answer is the one shown.
        if (err !== SUPERSEDED) toast(errorText(err), false);
      },
    )
    .finally(() => {
      setTimeout(() => {
        node.dataset.focusing = '0';
      }, SETTLE_MS);
    });
}

export function purgeStale(button) {
  button.disabled = true;
  invoke('purge_stale')
    .then(
      () => toast(L().toast.refreshed, true),
      (err) => toast(errorText(err), false),
    )
    .finally(() => {
      setTimeout(() => {
        button.disabled = false;
      }, SETTLE_MS);
    });
}
