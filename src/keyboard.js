// Clicks and keys on the village's elements, and the keyboard's way through
// them in the order the eye sees, across elements that do not exist yet.

import { page, office, emptyBox } from './page-state.js';
import { answerButtons, bringUp } from './cards.js';
import { elementAt } from './cells.js';
import { answerRequest, chooseOption, focusSession, sendReply } from './actions.js';
import { sessionKey } from './sessions.js';

// Elements sit in the document in arrival order, so Tab would follow that
// rather than what the eye sees: between elements it steps along the shown
// order (making the next one when it is far from the view), and leaving the
// village it goes on from the element at the matching end of the document,
// where the engine's own step then leaves the village.
function stepFocus(node, back) {
  const { ordered, places, cards, parts } = page;
  const s = parts.get(node)?.session;
  const i = (s && places.get(sessionKey(s))) ?? -1;
  if (i < 0 || cards.get(sessionKey(ordered[i])) !== node) return false;
  const j = back ? i - 1 : i + 1;
  if (j >= 0 && j < ordered.length) {
    const next = elementAt(j);
    // Going back, an element with an open prompt is entered at its last button.
    (back ? answerButtons(next).at(-1) ?? next : next).focus();
    return true;
  }
  const edge = back ? emptyBox.nextElementSibling : office.lastElementChild;
  if (edge && edge !== node && edge !== emptyBox) edge.focus({ preventScroll: true });
  return false;
}

const ANSWER_CONTROLS = '[data-answer], [data-option], [data-reply], [data-reply-send]';

const isTab = (e) => e.key === 'Tab' && !e.altKey && !e.ctrlKey && !e.metaKey;

// Tab from one of an element's answer buttons: to its other button, back to
// the element, or on to the next element.
function stepFromButton(node, button, back) {
  const buttons = answerButtons(node);
  const i = buttons.indexOf(button);
  const j = back ? i - 1 : i + 1;
  if (i >= 0 && j >= 0 && j < buttons.length) {
    buttons[j].focus();
    return true;
  }
  if (back) {
    node.focus();
    return true;
  }
  return stepFocus(node, false);
}

// The village's element that an event is about: the element itself for a
// key, the element or one of its children for a click.
function elementOf(target, own) {
  const node = own ? target : target.closest?.('.desk-card, .row-card');
  return node && page.parts.has(node) && office.contains(node) ? node : null;
}

export function initKeyboard() {
  // Tab arriving from outside the village lands on whichever element comes
  // first (or last) in the document; it is sent on to the first (or last)
  // in view order.
  let tabbing = null;
  document.addEventListener('keydown', (e) => (tabbing = isTab(e) ? (e.shiftKey ? 'back' : 'forward') : null), true);
  document.addEventListener('keyup', () => (tabbing = null), true);

  office.addEventListener('click', (e) => {
    const node = elementOf(e.target, false);
    if (!node) return;
    // A click in the answer box answers and does nothing else: the agent's
    // terminal stays where it is.
    const button = e.target.closest('[data-answer]');
    const option = e.target.closest('[data-option]');
    if (button) answerRequest(node, button);
    else if (option) chooseOption(node, option);
    else if (e.target.closest('[data-reply-send]')) sendReply(node);
    else if (!e.target.closest('.reply')) focusSession(node);
  });
  office.addEventListener('keydown', (e) => {
    // Ctrl+Enter in the reply box sends it; Enter alone breaks the line.
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey) && e.target.matches?.('[data-reply]')) {
      const owner = elementOf(e.target, false);
      if (owner) sendReply(owner);
      e.preventDefault();
      return;
    }
    const button = isTab(e) ? e.target.closest?.(ANSWER_CONTROLS) : null;
    if (button) {
      const owner = elementOf(button, false);
      if (owner && stepFromButton(owner, button, e.shiftKey)) e.preventDefault();
      return;
    }
    const node = elementOf(e.target, true);
    if (!node) return;
    if (isTab(e)) {
      // Forward from an element with an open prompt: into its buttons first.
      const first = e.shiftKey ? null : answerButtons(node)[0];
      if (first) first.focus();
      if (first || stepFocus(node, e.shiftKey)) e.preventDefault();
      return;
    }
    if (e.repeat) return;
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      focusSession(node);
    }
  });
  // An element reached by the keyboard gets its children at once.
  office.addEventListener('focusin', (e) => {
    const node = e.target;
    if (!page.parts.has(node)) return;
    const from = e.relatedTarget;
    if (tabbing && page.ordered.length && !(from && office.contains(from))) {
      const entry = elementAt(tabbing === 'back' ? page.ordered.length - 1 : 0);
      tabbing = null;
      if (entry !== node) {
        entry.focus();
        return;
      }
    }
    bringUp(node);
  });
}
