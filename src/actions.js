// What a click asks of the back end: bring an agent's terminal up, answer
// its permission prompt, clear the finished sessions.

import { L } from './i18n.js';
import { page } from './page-state.js';
import { toast } from './toast.js';
import { invoke, errorText, SUPERSEDED } from './backend.js';
import { displayName, focusTarget } from './sessions.js';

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

// Allow, Deny or Always on an element's open prompt, on whichever machine
// it is open. The buttons wait for the answer, so one click decides it once;
// the prompt leaves the card with the next list.
export function answerRequest(node, button) {
  const s = page.parts.get(node)?.session;
  const decision = button.dataset.answer;
  if (!s || !s.request_id || !['allow', 'deny', 'always'].includes(decision)) return;
  if (decision === 'always' && !s.always) return;
  const buttons = [...button.parentNode.querySelectorAll('[data-answer]')];
  for (const b of buttons) b.disabled = true;
  // The card keeps the keyboard while its buttons wait.
  if (document.activeElement === button) node.focus({ preventScroll: true });
  const call = s.host
    ? invoke('answer_remote', { host: s.host, request_id: s.request_id, decision })
    : invoke('answer_request', { request_id: s.request_id, decision });
  call.then(
    (answered) => {
      const P = L().answer;
      const tool = (answered && typeof answered.tool === 'string' && answered.tool) || s.tool;
      if (decision === 'always') toast(P.alwaysAllowed(displayName(s), s.always), true);
      else toast((decision === 'allow' ? P.allowed : P.denied)(displayName(s), tool), true);
    },
    (err) => {
      toast(errorText(err), false);
      for (const b of buttons) b.disabled = false;
    },
  );
}

// Types into the agent's terminal through the back end (on its machine):
// the toast says what was typed where, or why not.
function typeInto(s, cmd, args, controls, done) {
  for (const c of controls) c.disabled = true;
  const call = s.host ? invoke(`${cmd}_remote`, { host: s.host, ...args }) : invoke(cmd, args);
  call
    .then(
      (answered) => {
        const text = answered && typeof answered.text === 'string' ? answered.text : '';
        if (text) toast(text, true);
        done();
      },
      (err) => {
        if (err !== SUPERSEDED) toast(errorText(err), false);
      },
    )
    .finally(() => {
      for (const c of controls) c.disabled = false;
    });
}

// The reply box's text, typed into the agent's terminal exactly as written.
export function sendReply(node) {
  const part = page.parts.get(node);
  const s = part?.session;
  const answer = part?.refs?.answer;
  if (!s || !answer || answer.reply.hidden || answer.send.disabled) return;
  const text = answer.input.value;
  if (!text.trim()) return;
  typeInto(s, 'reply', { sessionId: s.session_id, text }, [answer.input, answer.send], () => {
    answer.input.value = '';
  });
}

// A question's option, chosen in the terminal's dialog.
export function chooseOption(node, button) {
  const part = page.parts.get(node);
  const s = part?.session;
  const option = button.dataset.option;
  if (!s || !option || button.disabled) return;
  const buttons = [...button.parentNode.querySelectorAll('[data-option]')];
  typeInto(s, 'choose', { sessionId: s.session_id, option }, buttons, () => {});
}

export function purgeStale(button) {
  button.disabled = true;
  invoke('purge_stale')
    .then(
      // The back end answers how many sessions it removed.
      (removed) => toast(Number.isInteger(removed) && removed >= 0 ? L().toast.removed(removed) : L().toast.refreshed, true),
      (err) => toast(errorText(err), false),
    )
    .finally(() => {
      setTimeout(() => {
        button.disabled = false;
      }, SETTLE_MS);
    });
}
