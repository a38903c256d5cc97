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
        page.evaluate(() => {
          const office = document.getElementById('office');
          const box = office.getBoundingClientRect();
          const cards = [...office.querySelectorAll(':scope > [data-id]')];
          const built = cards.filter((c) => c.childElementCount > 0);
          // By the cell each one is placed in: an element that is not built
          // is not rendered and has no box of its own to ask.
          const cellH = parseFloat(office.style.getPropertyValue('--cell-h'));
          const onScreen = cards.filter((c) => {
            const top = box.top - office.scrollTop + parseFloat(c.style.top);
            return top + cellH > box.top && top < box.bottom;
          });
          const rendered = cards.filter((c) => c.getClientRects().length > 0).length;
          return {
            count: cards.length,
            ids: cards.map((c) => c.dataset.id),
            built: built.length,
            onScreenEmpty: onScreen.filter((c) => c.childElementCount === 0).map((c) => c.dataset.id),
            onScreenIds: onScreen.map((c) => c.dataset.id),
            rendered,
            stats: document.getElementById('stats').textContent,
          };
        });
      let seen = await look();
      // Every session has its element, in order, and the counts cover all.
      assert.equal(seen.count, 2000);
      assert.deepEqual(seen.ids, many.map((s) => s.session_id));
      assert.match(seen.stats, /Working 1000/);
      assert.match(seen.stats, /Idle 1000/);
      assert.ok(seen.built > 0 && seen.built < 400, `built ${seen.built}`);
      assert.deepEqual(seen.onScreenEmpty, []);
      assert.ok(seen.onScreenIds.length > 0);
      // Only what is built is in the rendered tree.
      assert.equal(seen.rendered, seen.built);

      // An update to a far session reaches it once it is scrolled to.
      const far = 1500;
      many[far] = { ...many[far], title: 'changed while away', state: 'waiting' };
      await page.push('fleet-update', many);
      await page.evaluate((id) => document.getElementById('office').scrollTo(0, parseFloat(document.querySelector(`[data-id="${id}"]`).style.top)), many[far].session_id);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      seen = await look();
      assert.deepEqual(seen.onScreenEmpty, []);
      assert.ok(seen.onScreenIds.includes(many[far].session_id));
      assert.ok(seen.built < 600, `built ${seen.built}`);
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
