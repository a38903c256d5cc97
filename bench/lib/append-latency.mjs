// From a line appended to a transcript to the page's card showing it: the
// page records when a card's state changes, and each append flips one
// session between working and waiting.
import { writeLine } from '../../tests/web/support.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts recording the cards' state changes in `page`.
export async function watchCardStates(page) {
  await page.evaluate(() => {
    window.__changes = [];
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.target.classList?.contains('desk-card')) {
          window.__changes.push({ id: r.target.dataset.id, state: r.target.dataset.state, t: Date.now() });
        }
      }
    }).observe(document.getElementById('office'), { attributes: true, attributeFilter: ['data-state'], subtree: true });
  });
}

const text = { type: 'assistant', message: { role: 'assistant', content: [{ type: 'text', text: 'done' }] } };
const tool = { type: 'assistant', message: { role: 'assistant', content: [{ type: 'tool_use', id: 't', name: 'Bash', input: {} }] } };

// The milliseconds each of `appends` lines to session `id` in `home` took
// to show, sorted; one that does not show within `tries` looks of 5 ms fails.
export async function timeAppends(page, { home, id, cwd, appends, tries = 500 }) {
  const took = [];
  for (let i = 0; i < appends; i++) {
    const want = i % 2 === 0 ? 'working' : 'waiting';
    const t0 = Date.now();
    writeLine(home, id, cwd, want === 'working' ? tool : text);
    let seen = null;
    for (let k = 0; k < tries && !seen; k++) {
      seen = await page.evaluate(([sid, state, since]) =>
        window.__changes.find((c) => c.id === sid && c.state === state && c.t >= since) ?? null, [id, want, t0]);
      if (!seen) await sleep(5);
    }
    if (!seen) throw new Error(`append ${i} never showed`);
    took.push(seen.t - t0);
    await page.evaluate(() => (window.__changes.length = 0));
    await sleep(30);
  }
  return took.sort((a, b) => a - b);
}

export function latencyLine(took) {
  const at = (q) => took[Math.min(took.length - 1, Math.ceil(q * took.length) - 1)];
  return `append to DOM over ${took.length} appends: median ${at(0.5)} ms, p95 ${at(0.95)} ms, max ${took.at(-1)} ms`;
}
