import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, session } from './support/page-fixture.mjs';

const env = usePage();

// Pushes `rounds` updates from inside the page (a round trip per update
// would make the test slow and keep its own copies of every list): each
// round moves one session to the front, changes a few states and ages, and
// swaps one session for a new one.
const churn = (page, base, rounds) =>
  page.evaluate(
    async ({ base, rounds }) => {
      const states = ['working', 'thinking', 'waiting', 'idle'];
      for (let r = 0; r < rounds; r++) {
        const list = base.map((s, i) => ({
          ...s,
          state: i < 5 ? states[(r + i) % 4] : s.state,
          tool: i < 5 ? ['Edit', 'Bash', 'Read'][(r + i) % 3] : s.tool,
          last_ms: i < 5 ? 1_000_000 + r * 1000 : s.last_ms,
        }));
        list.unshift(list.splice(r % list.length, 1)[0]);
        list[list.length - 1] = { ...list[list.length - 1], session_id: `extra-${r % 3}` };
        window.__bridge.emit('fleet-update', list);
        if (r % 50 === 0) await new Promise((res) => requestAnimationFrame(res));
      }
    },
    { base, rounds },
  );

describe('a long run of updates', () => {
  it('leaves as many nodes and listeners as the first update did', async () => {
    const page = await env.open();
    const cdp = await page.context().newCDPSession(page);
    const counters = async () => {
      // Removed elements may take more than one collection to go.
      for (let i = 0; i < 3; i++) await cdp.send('HeapProfiler.collectGarbage');
      // Listeners anywhere (on nodes still alive after a collection), nodes
      // in the document (text included).
      const { jsEventListeners } = await cdp.send('Memory.getDOMCounters');
      const nodes = await page.evaluate(() => {
        let n = 0;
        for (const w = document.createTreeWalker(document); w.nextNode(); ) n++;
        return n;
      });
      return { nodes, jsEventListeners };
    };
    const base = Array.from({ length: 30 }, (_, i) => session(`s${i}`, { state: ['working', 'idle', 'waiting'][i % 3] }));
    // Warm up first: a speech bubble keeps its last text while hidden, and a
    // toast shown once keeps its element, so every kind of change happens
    // once before counting.
    await churn(page, base, 12);
    await page.evaluate(() => document.querySelector('#office > [data-id]').click());
    await page.waitForSelector('#toast[data-show="1"]');
    const first = await counters();
    await churn(page, base, 1000);
    // Ends on the same list as the warm-up did.
    await churn(page, base, 12);
    assert.deepEqual(await counters(), first);
  });
});

describe('thousands of sessions', () => {
  const fleet = () => Array.from({ length: 2000 }, (_, i) =>
    session(`m${i}`, { project: `p${i}`, title: `task number ${i}`, state: i % 2 ? 'idle' : 'working', tool: 'Edit' }),
  );

  for (const view of ['office', 'list']) {
    it(`${view}: builds only the cards near the view; scrolling and the keyboard bring the others in`, async () => {
      const many = fleet();
      const page = await env.open();
      if (view === 'list') await page.click('[data-view="list"]');
      await page.push('fleet-update', many);
      const look = () =>
        page.evaluate((order) => {
          const office = document.getElementById('office');
          const box = office.getBoundingClientRect();
          const cards = [...office.querySelectorAll(':scope > [data-id]')];
          // The sessions whose cells are in view, from the cells' geometry.
          const cellH = parseFloat(office.style.getPropertyValue('--cell-h'));
          const byTop = new Map();
          for (const c of cards) byTop.set(c.dataset.id, parseFloat(c.style.top));
          const first = cards.reduce((a, c) => (order.indexOf(c.dataset.id) < order.indexOf(a.dataset.id) ? c : a));
          const cols = cards.filter((c) => c.style.top === first.style.top).length;
          const pitch = cards.map((c) => parseFloat(c.style.top)).filter((t) => t > parseFloat(first.style.top)).reduce((a, t) => Math.min(a, t), Infinity) - parseFloat(first.style.top);
          const top0 = parseFloat(first.style.top) - Math.floor(order.indexOf(first.dataset.id) / cols) * pitch;
          const onScreen = order.filter((id, i) => {
            const top = box.top - office.scrollTop + top0 + Math.floor(i / cols) * pitch;
            return top + cellH > box.top && top < box.bottom;
          });
          // Each element sits in the cell of its session's place.
          const misplaced = cards.filter((c) => byTop.get(c.dataset.id) !== top0 + Math.floor(order.indexOf(c.dataset.id) / cols) * pitch).map((c) => c.dataset.id);
          const ids = new Set(cards.map((c) => c.dataset.id));
          return {
            count: cards.length,
            empty: cards.filter((c) => c.childElementCount === 0).length,
            misplaced,
            onScreenMissing: onScreen.filter((id) => !ids.has(id)),
            onScreenIds: onScreen,
            rendered: cards.filter((c) => c.getClientRects().length > 0).length,
            stats: document.getElementById('stats').textContent,
            cols,
            pitch,
            top0,
          };
        }, many.map((s) => s.session_id));
      let seen = await look();
      // Only sessions near the view have an element, each built and in its
      // place, and the counts cover all.
      assert.ok(seen.count > 0 && seen.count < 400, `elements ${seen.count}`);
      assert.equal(seen.empty, 0);
      assert.deepEqual(seen.misplaced, []);
      assert.match(seen.stats, /Working 1000/);
      assert.match(seen.stats, /Idle 1000/);
      assert.deepEqual(seen.onScreenMissing, []);
      assert.ok(seen.onScreenIds.length > 0);
      assert.equal(seen.rendered, seen.count);

      // An update to a far session reaches it once it is scrolled to.
      const far = 1500;
      many[far] = { ...many[far], title: 'changed while away', state: 'waiting' };
      await page.push('fleet-update', many);
      // It has no element yet: scrolled to by its cell.
      await page.evaluate((y) => document.getElementById('office').scrollTo(0, y), seen.top0 + Math.floor(far / seen.cols) * seen.pitch);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      seen = await look();
      assert.deepEqual(seen.onScreenMissing, []);
      assert.deepEqual(seen.misplaced, []);
      assert.ok(seen.onScreenIds.includes(many[far].session_id));
      assert.ok(seen.count < 600, `elements ${seen.count}`);
      const text = await page.evaluate((id) => document.querySelector(`[data-id="${id}"]`).textContent, many[far].session_id);
      assert.match(text, /changed while away/);
      assert.match(text, new RegExp(`p${far}`));
      assert.match(seen.stats, /Waiting 1/);

      // Tab walks the elements in order, built or not, and the focused one
      // has its content.
      await page.evaluate(() => document.getElementById('office').scrollTo(0, 0));
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await page.focus(`[data-id="${many[0].session_id}"]`);
      const reached = [];
      for (let i = 0; i < 20; i++) {
        await page.keyboard.press('Tab');
        reached.push(
          await page.evaluate(() => {
            const a = document.activeElement;
            return `${a.dataset.id}:${a.childElementCount > 0}`;
          }),
        );
      }
      assert.deepEqual(reached, many.slice(1, 21).map((s) => `${s.session_id}:true`));

      // Coming in from the header far down the village still starts at the
      // first element, which is built for it.
      await page.evaluate(() => document.getElementById('office').scrollTo(0, 1e9));
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await page.focus('#refresh-btn');
      await page.keyboard.press('Tab'); // usage bar
      await page.keyboard.press('Tab');
      assert.equal(
        await page.evaluate(() => `${document.activeElement.dataset.id}:${document.activeElement.childElementCount > 0}`),
        `${many[0].session_id}:true`,
      );
    });
  }
});
