// The elements of the village: a card (villager, house and text) or a list
// row per session, built when the session comes near the view and kept up to
// date in place.

import { L } from './i18n.js';
import { projectStyle, buildChar } from './villager.js';
import { el, setText, setAttr, setTitle, setClass } from './dom.js';
import { page } from './page-state.js';
import { contextFill, costText, displayName, relTime, shortModel, styleName, toolName, waitingLabel } from './sessions.js';
import { hostChip, outOfTouch } from './hosts.js';
import { agentName } from './agents.js';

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

// What the village can answer for a waiting agent: a permission prompt
// (what it asks, Allow, Deny and, where Claude Code offers a rule to save,
// Always), a question (what it asks, and its options where its terminal can
// be typed into), or a reply box for the agent's next turn.
function buildAnswer(className) {
  const P = L();
  const box = el('div', className);
  box.hidden = true;
  const ask = el('span', 'ask');
  box.append(ask);
  const refs = { box, ask, id: '', options: el('div', 'options'), optionsShown: null };
  for (const decision of ['allow', 'deny', 'always']) {
    const button = el('button', `answer-btn ${decision}`, decision === 'always' ? '' : P.answer[decision]);
    button.type = 'button';
    button.dataset.answer = decision;
    button.hidden = true;
    box.append(button);
    refs[decision] = button;
  }
  refs.options.hidden = true;
  const reply = el('div', 'reply');
  reply.hidden = true;
  const input = el('textarea', 'reply-text');
  input.rows = 1;
  input.dataset.reply = '';
  const send = el('button', 'answer-btn send', P.answer.send);
  send.type = 'button';
  send.dataset.replySend = '';
  reply.append(input, send);
  box.append(refs.options, reply);
  Object.assign(refs, { reply, input, send });
  return refs;
}

// The controls of an element's answer box that can take the keyboard now:
// a prompt's buttons, a question's options, the reply box and its button.
export function answerButtons(node) {
  const answer = page.parts.get(node)?.refs?.answer;
  if (!answer || answer.box.hidden) return [];
  const all = [answer.allow, answer.deny, answer.always, ...answer.options.children, answer.input, answer.send];
  return all.filter((b) => !b.disabled && !b.closest('[hidden]'));
}

function updateAnswer(node, answer, s, P) {
  const asking = s.request_id !== '';
  const waiting = !asking && s.state === 'waiting';
  // A question shows what it asks; its options are buttons where its
  // terminal can be typed into.
  const question = waiting && s.waiting_for === 'question' && s.request !== '';
  const options = question && s.terminal !== '' ? s.options : '';
  const replying = waiting && s.waiting_for === 'input' && s.terminal !== '';
  const shown = asking || question || replying;
  if (!shown && answer.box.contains(document.activeElement)) node.focus({ preventScroll: true });
  // A narrow row shows the box in the task's place.
  setClass(node, 'asking', shown);
  if (answer.box.hidden === shown) answer.box.hidden = !shown;
  if (answer.allow.hidden === asking) answer.allow.hidden = answer.deny.hidden = !asking;
  const always = asking && s.always !== '';
  if (answer.always.hidden === always) answer.always.hidden = !always;
  if (answer.reply.hidden === replying) answer.reply.hidden = !replying;
  if (!replying && answer.input.value && !answer.box.contains(document.activeElement)) answer.input.value = '';
  showOptions(answer, options);
  if (!shown) return;
  setText(answer.ask, replying ? '' : s.request);
  setTitle(answer.ask, replying ? '' : s.request);
  setAttr(answer.input, 'placeholder', P.answer.reply);
  setText(answer.send, P.answer.send);
  if (!asking) return;
  setText(answer.allow, P.answer.allow);
  setText(answer.deny, P.answer.deny);
  if (always) {
    const words = P.answer.always(s.always, s.always_scope);
    setText(answer.always, words);
    setTitle(answer.always, words);
  }
  // A new prompt can be answered even if the last one's answer is still on its way.
  if (answer.id !== s.request_id) {
    answer.id = s.request_id;
    answer.allow.disabled = answer.deny.disabled = answer.always.disabled = false;
  }
}

// A question's options as buttons, rebuilt only when they change.
function showOptions(answer, options) {
  if (answer.optionsShown === options) return;
  answer.optionsShown = options;
  answer.options.replaceChildren();
  answer.options.hidden = options === '';
  if (options === '') return;
  for (const option of options.split('\n')) {
    const button = el('button', 'answer-btn option', option);
    button.type = 'button';
    button.dataset.option = option;
    button.title = option;
    answer.options.append(button);
  }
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
    cost: el('span', 'cost'),
    chip: el('span', 'state-chip'),
    rel: el('span', 'rel'),
    answer: buildAnswer('answer'),
    host: el('span', 'host-chip'),
    agent: el('span', 'agent-mark'),
  };
  refs.bubble = refs.scene.querySelector('.bubble');
  refs.badge.title = P.card.badgeTitle;
  Object.assign(refs, buildContext());
  const sub = el('div', 'sub');
  sub.append(refs.host, refs.branch, refs.model, refs.cost);
  const line = el('div', 'line');
  line.append(refs.chip, refs.rel);
  const meta = el('div', 'meta');
  meta.append(refs.name, refs.task, sub, line);
  // The frame's two glow layers (the waiting pulse, party colours).
  // The agent's mark in the corner, where the open hint shows over it on hover.
  node.append(refs.agent, refs.hint, refs.badge, refs.scene, refs.ctx, meta, refs.answer.box, el('span', 'halo-1'), el('span', 'halo-2'));
  return refs;
}

// Under the scene: a thin gauge of the context's fill and "142k / 200k".
function buildContext() {
  const ctx = el('div', 'ctx');
  const ctxFill = el('span', 'ctx-fill');
  const track = el('span', 'ctx-track');
  track.append(ctxFill);
  const ctxText = el('span', 'ctx-text');
  ctx.append(track, ctxText);
  return { ctx, ctxFill, ctxText };
}

// The context's fill on a card's gauge or a row's column; hidden when the
// back end does not tell it.
function showContext(refs, s, P) {
  const fill = contextFill(s);
  setAttr(refs.ctx, 'data-shown', fill ? '1' : '0');
  setAttr(refs.ctx, 'data-near', fill?.near ? '1' : '0');
  setText(refs.ctxText, fill ? fill.text : '');
  setTitle(refs.ctx, fill?.near ? P.context.near : '');
  if (refs.ctxFill) {
    const width = `${fill ? fill.share : 0}%`;
    if (refs.ctxFill.style.width !== width) refs.ctxFill.style.width = width;
  }
}

// A row: its state's dot (the header's colours), the project in its
// villager's colour, the machine's column (as wide on every row, so the
// columns after it line up), then the task and the rest.
export function buildRow(node, s) {
  const refs = {
    dot: el('span', 'r-dot'),
    task: el('span', 'r-task'),
    tool: el('span', 'r-tool'),
    branch: el('span', 'r-branch'),
    model: el('span', 'r-model'),
    cost: el('span', 'r-cost'),
    chip: el('span', 'state-chip r-state'),
    rel: el('span', 'r-rel'),
    answer: buildAnswer('r-answer'),
    host: el('span', 'host-chip'),
    agent: el('span', 'agent-mark'),
  };
  refs.ctx = refs.ctxText = el('span', 'r-ctx');
  node.style.setProperty('--project', projectStyle(styleName(s)).shirt);
  const hostColumn = el('span', 'r-host');
  hostColumn.append(refs.host);
  // The agent's mark goes before the name, in the name's column.
  const projectColumn = el('span', 'r-project');
  refs.project = el('span', 'r-name');
  projectColumn.append(refs.agent, refs.project);
  node.append(refs.dot, projectColumn, hostColumn, refs.task, refs.answer.box, refs.tool, refs.branch, refs.model, refs.ctx, refs.cost, refs.chip, refs.rel);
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
  // Only another machine's sessions name their machine: this one's are the rule.
  const chip = s.host ? hostChip(s) : '';
  setAttr(node, 'data-state', s.state);
  setClass(node, 'subagent', s.is_subagent);
  setClass(node, 'out-of-touch', outOfTouch(s));
  const agent = agentName(s.agent);
  // Claude Code's are the rule; the others say which agent they are.
  const kind = s.agent === 'claude' ? '' : agent;
  setAttr(node, 'aria-label', [name, kind, stateText, reason, s.request, s.title, chip].filter(Boolean).join(' — '));
  if (!part.refs || !near) {
    part.stale = true;
    return;
  }
  part.stale = false;
  const { refs } = part;
  const verb = P.tool[s.tool] ?? (s.tool ? `⚙ ${toolName(s.tool)}` : '');
  const task = s.title || (s.is_subagent ? P.card.subFallback : P.card.dash);
  const branch = s.branch ? `⎇ ${s.branch}` : '';
  const rel = relTime(s.last_ms, nowMs);

  // A card's chip says why it waits when that is known; a row has a column for it.
  setText(refs.chip, reason && refs.name ? reason : stateText);
  setAttr(refs.chip, 'data-state', s.state);
  setText(refs.branch, branch);
  setText(refs.model, shortModel(s.model));
  setText(refs.cost, costText(s.cost_usd));
  setTitle(refs.cost, s.cost_usd > 0 ? P.card.cost : '');
  setText(refs.rel, rel);
  updateAnswer(node, refs.answer, s, P);
  showContext(refs, s, P);
  // Which machine, once there is more than one.
  setText(refs.host, chip);
  setClass(refs.host, 'shown', chip !== '');
  // Which kind of agent, by its mark; its name on hover.
  setAttr(refs.agent, 'data-agent', s.agent);
  setTitle(refs.agent, P.agents.mark(agent));

  if (refs.bubble) {
    let say = null;
    if (s.compacting) say = P.card.compacting;
    else if (s.state === 'working') say = verb || P.card.bubbleWorking;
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
    setText(refs.tool, s.compacting ? P.card.compacting : s.state === 'working' ? verb : reason);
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
    setTitle(refs.badge, P.card.badgeTitle);
  }
}
