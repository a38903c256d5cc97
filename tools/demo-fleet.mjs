// A believable village for screenshots and benchmarks.

const PROJECTS = ['tinkerholt', 'harbor-api', 'moss-ui', 'lantern', 'quarry', 'fjord-data', 'pebble', 'orchard'];
const STATES = ['working', 'thinking', 'waiting', 'idle', 'dormant'];
const TOOLS = ['Edit', 'Bash', 'Read', 'Grep', 'WebFetch', 'TodoWrite', 'mcp__linear__search'];
const TITLES = [
  'Refactor the session store so ingestion never blocks the fleet tick',
  'Add a retry with backoff to the usage fetch',
  'Fix flaky tmux focus test on slow CI runners',
  'Write docs for the status subcommand',
  'Investigate memory growth after 10k transcript lines',
  'Port the list view to keyboard navigation',
  '',
];
const MODELS = ['claude-opus-4-1-20250805', 'claude-sonnet-4-5', 'claude-haiku-4-5', 'claude-x-9-1', ''];

export function demoFleet(n, nowMs = Date.now(), { subagents = true } = {}) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const state = STATES[i % STATES.length];
    const sub = subagents && i % 7 === 6;
    out.push({
      session_id: `${(0x3f2a91c4 + i * 7919).toString(16)}-1b2c-4d5e-8f90-${String(i).padStart(12, '0')}`,
      project: PROJECTS[i % PROJECTS.length] + (i >= PROJECTS.length ? `-${Math.floor(i / PROJECTS.length)}` : ''),
      title: TITLES[i % TITLES.length],
      cwd: `/home/dev/src/${PROJECTS[i % PROJECTS.length]}`,
      branch: i % 3 === 0 ? 'main' : `feature/${PROJECTS[(i + 3) % PROJECTS.length]}-${i}`,
      model: MODELS[i % MODELS.length],
      tool: TOOLS[i % TOOLS.length],
      state,
      is_subagent: sub,
      parent: sub ? 'parent-session-id' : '',
      last_ms: nowMs - (i * 37 + 3) * 1000,
      msg_count: 10 + i,
      last_kind: 'assistant_tool',
    });
  }
  return out;
}

export function demoUsage(nowMs = Date.now()) {
  const s = Math.floor(nowMs / 1000);
  return {
    ok: true,
    error: '',
    rate_limited: false,
    fetched_ms: nowMs,
    five_hour: { utilization: 42.5, resets_at: s + 2 * 3600 + 5 * 60 },
    seven_day: { utilization: 81, resets_at: s + 86400 + 1800 },
    seven_day_opus: { utilization: 96, resets_at: s + 4 * 86400 + 7 * 3600 },
  };
}
