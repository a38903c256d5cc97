// What a screenful of the village looks like as boxes, for the layout checks
// in Chromium (tests/page) and in the desktop app's WebKit (tests/desktop):
// every card or row holds its content inside its padding, the state pills
// show their words whole, and the header keeps its essentials.

// A fleet with every state and kind of card: two-line titles, every
// waiting reason, a trainee, an MCP tool, no branch.
export function layoutFleet(nowMs) {
  const title = 'Refactor the session store so ingestion never blocks the fleet tick, then measure it';
  const base = (id, over) => ({
    session_id: id,
    project: `proj-${id}`,
    title,
    cwd: `/src/${id}`,
    branch: 'feature/a-rather-long-branch-name',
    model: 'claude-sonnet-4-5',
    tool: 'Edit',
    state: 'idle',
    is_subagent: false,
    parent: '',
    last_ms: nowMs - 65_000,
    waiting_for: '',
    context_tokens: 61_000,
    context_limit: 200_000,
    ...over,
  });
  return [
    base('wait-plan', { state: 'waiting', waiting_for: 'plan' }),
    base('wait-ask', { state: 'waiting', waiting_for: 'question', tool: 'AskUserQuestion' }),
    base('wait-ok', { state: 'waiting', waiting_for: 'approval', tool: 'Bash' }),
    base('wait-next', { state: 'waiting', waiting_for: 'input', branch: '' }),
    base('wait-mcp', { state: 'waiting', waiting_for: 'approval', tool: 'mcp__linear__create_issue' }),
    base('wait', { state: 'waiting', title: 'Short' }),
    base('work', { state: 'working', tool: 'mcp__db__query' }),
    base('think', { state: 'thinking', model: '' }),
    base('idle', { title: '' }),
    base('trainee', { state: 'waiting', waiting_for: 'approval', is_subagent: true, parent: 'work' }),
    base('asleep', { state: 'dormant', last_ms: nowMs - 7_200_000 }),
  ];
}

// Run in the page (as a function's source): the faults found on screen now.
// Pills may be cut with "…" only where they name a tool of any length.
export function layoutFaults() {
  const namesLongTool = new Set(['wait-mcp', 'work']);
  const faults = [];
  const px = (v) => parseFloat(v) || 0;
  const where = (node) => `${node.dataset.id || node.id || node.className} at ${innerWidth}px, ${document.documentElement.lang}`;
  for (const card of document.querySelectorAll('#office > [data-id]')) {
    const r = card.getBoundingClientRect();
    const cs = getComputedStyle(card);
    const bottom = r.bottom - px(cs.borderBottomWidth) - px(cs.paddingBottom);
    const right = r.right - px(cs.borderRightWidth) - px(cs.paddingRight);
    const left = r.left + px(cs.borderLeftWidth) + px(cs.paddingLeft);
    const parts = card.classList.contains('row-card') ? card.children : card.querySelectorAll('.meta, .meta *');
    for (const part of parts) {
      if (getComputedStyle(part).display === 'none') continue;
      const p = part.getBoundingClientRect();
      if (p.width === 0 && p.height === 0) continue;
      if (p.bottom > bottom + 0.5) faults.push(`${where(card)}: ${part.className} ends ${(p.bottom - bottom).toFixed(1)}px below the content box`);
      if (p.right > right + 0.5 || p.left < left - 0.5) faults.push(`${where(card)}: ${part.className} leaves the content box sideways`);
    }
    for (const pill of card.querySelectorAll('.state-chip, .r-tool, .r-ctx, .ctx-text')) {
      if (!namesLongTool.has(card.dataset.id) && pill.scrollWidth > pill.clientWidth + 1) faults.push(`${where(card)}: "${pill.textContent}" is cut`);
    }
  }
  // The header's essentials: whole, on screen, not under anything else.
  for (const sel of ['#stats .s-waiting', '#refresh-btn', '#lang-switch']) {
    const node = document.querySelector(sel);
    const r = node?.getBoundingClientRect();
    if (!r || r.width === 0) {
      faults.push(`${sel} missing at ${innerWidth}px`);
      continue;
    }
    if (r.left < 0 || r.right > innerWidth + 0.5) faults.push(`${sel} off screen at ${innerWidth}px`);
    if (node.scrollWidth > node.clientWidth + 1) faults.push(`${sel} cut at ${innerWidth}px`);
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (!hit || !(node === hit || node.contains(hit))) faults.push(`${sel} covered at ${innerWidth}px`);
  }
  for (const pill of document.querySelectorAll('#stats .stat')) {
    if (pill.scrollWidth > pill.clientWidth + 1) faults.push(`${pill.className} cut at ${innerWidth}px`);
  }
  // Two lines at most; a third line holds what one of them should.
  const rows = new Set();
  for (const item of document.querySelectorAll('.topbar > *')) {
    const r = item.getBoundingClientRect();
    if (r.width > 0) rows.add(Math.round(r.top + r.height / 2));
  }
  if (rows.size > 2) faults.push(`the header takes ${rows.size} lines at ${innerWidth}px`);
  return faults;
}
