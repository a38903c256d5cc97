// Stepped motion: every part of the village is drawn, at each step, exactly
// as its style animation would have it at that moment; it changes at most a
// dozen times a second; nothing moves while the page is hidden, and it takes
// up again at the drawing where it stopped; a calm village nobody looks at
// holds its parts and takes each up at the drawing it held; party mode keeps
// a waiting card's gold frame. In Chromium, against the villager fixture
// with and without motion.js.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer, launchBrowser } from './support/harness.mjs';
import { difference } from './support/frames.mjs';
import { easing, parseValue, interpolate } from '../../src/keyframes.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const T0 = new Date('2025-03-01T10:00:00Z');

test('easing curves and interpolation follow CSS', () => {
  const near = (a, b) => Math.abs(a - b) < 1e-4;
  // Points on the CSS curves (from their control points).
  assert.ok(near(easing('ease-in-out')(0.5), 0.5));
  assert.ok(near(easing('ease-in-out')(0.25), 0.129162), easing('ease-in-out')(0.25));
  assert.ok(near(easing('ease-out')(0.3), 0.445186), easing('ease-out')(0.3));
  assert.ok(near(easing('cubic-bezier(0.42, 0, 0.58, 1)')(0.25), 0.129162));
  // steps(2) (jump-end): two equal jumps, the second at half way.
  assert.deepEqual([0, 0.49, 0.5, 0.99].map(easing('steps(2)')), [0, 0, 0.5, 0.5]);
  assert.equal(easing('linear')(0.3), 0.3);

  const lerp = (a, b, p) => interpolate(parseValue(a), parseValue(b), p);
  // A bare 0 takes the other side's unit; each number moves on its own.
  assert.equal(lerp('translateY(0) scaleY(1)', 'translateY(-2.5px) scaleY(1.03)', 0.5), 'translateY(-1.25px) scaleY(1.015)');
  assert.equal(lerp('rotate(-13deg) translateY(0)', 'rotate(13deg) translateY(1px)', 0.25), 'rotate(-6.5deg) translateY(0.25px)');
  assert.equal(lerp('hue-rotate(0deg) brightness(1.5)', 'hue-rotate(360deg) brightness(1.5)', 0.5), 'hue-rotate(180deg) brightness(1.5)');
  // Colours in a shadow list move channel by channel.
  assert.equal(
    lerp('0 0 6px rgba(214, 168, 70, 0.18)', '0 0 14px rgba(214, 168, 70, 0.38)', 0.5),
    '0 0 10px rgba(214, 168, 70, 0.28)',
  );
  // Values of different shapes switch half way, as CSS does.
  assert.equal(lerp('none', 'rotate(3deg)', 0.4), 'none');
  assert.equal(lerp('none', 'rotate(3deg)', 0.6), 'rotate(3deg)');
});

describe('in the browser', () => {
  let server;
  let browser;
  before(async () => {
    server = await startServer({ root });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });

  async function openFixture({ party = 'off', motion = 'on' } = {}) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 2400 } });
    const page = await context.newPage();
    await page.goto(`${server.url}tests/page/fixtures/villager.html?party=${party}&motion=${motion}&set=all`);
    await page.waitForFunction(() => window.fixtureReady);
    // Every state, main and trainee, after the fixture's own sets.
    await page.evaluate(() => {
      const { addCard, projectStyle } = window.villager;
      for (const sub of [false, true]) {
        for (const state of ['working', 'thinking', 'waiting', 'idle', 'dormant']) {
          for (const name of ['tinkerholt', 'abc', 'hello-world']) addCard(projectStyle(name), state, { sub });
        }
      }
    });
    return { page, context };
  }

  // The transform and opacity of every element of every card.
  const LOOK = () =>
    [...document.querySelectorAll('.desk-card *, .desk-card, .floor')].map((el) => {
      const cs = getComputedStyle(el);
      return [cs.transform, cs.opacity];
    });

  const numbers = (text) => (text.match(/-?\d*\.?\d+(e-?\d+)?/g) ?? []).map(Number);

  test('each part is drawn at a moment exactly as its style animation draws it then', async () => {
    for (const party of ['off', 'on']) {
      const css = await openFixture({ party, motion: 'off' });
      const stepped = await openFixture({ party, motion: 'on' });
      for (const ms of [0, 137, 350, 700, 1234, 2345, 4321]) {
        const want = await css.page.evaluate(
          ([t, look]) => {
            for (const a of document.getAnimations()) {
              a.pause();
              a.currentTime = t;
            }
            return eval(look)();
          },
          [ms, `(${LOOK})`],
        );
        const got = await stepped.page.evaluate(
          ([t, look]) => {
            window.motion.holdAt(t);
            return eval(look)();
          },
          [ms, `(${LOOK})`],
        );
        assert.equal(got.length, want.length);
        let moving = 0;
        for (let i = 0; i < want.length; i++) {
          const [wt, wo] = want[i];
          const [gt, go] = got[i];
          const a = numbers(wt);
          const b = numbers(gt);
          const same = a.length === b.length && a.every((v, k) => Math.abs(v - b[k]) < 2e-3) && Math.abs(wo - go) < 2e-3;
          assert.ok(same, `party ${party}, ${ms} ms, element ${i}: ${gt} ${go}, CSS has ${wt} ${wo}`);
          if (wt !== 'none') moving++;
        }
        assert.ok(moving > 100, `party ${party}: ${moving} parts compared`);
      }
      await css.context.close();
      await stepped.context.close();
    }
  });

  test('parts change at most a dozen times a second, all in the same drawings', async () => {
    const { page, context } = await openFixture({ party: 'on' });
    const seen = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const times = new Map();
          const observer = new MutationObserver((records) => {
            const t = performance.now();
            for (const r of records) {
              if (!times.has(r.target)) times.set(r.target, new Set());
              times.get(r.target).add(t);
            }
          });
          observer.observe(document.getElementById('office'), { attributes: true, attributeFilter: ['style'], subtree: true });
          setTimeout(() => {
            observer.disconnect();
            const all = [...times.values()].map((ts) => [...ts]);
            const most = Math.max(...all.map((ts) => ts.length));
            // Moments at which something changed, rounded to a millisecond.
            const moments = new Set(all.flat().map((t) => Math.round(t)));
            resolve({ parts: all.length, most, moments: moments.size, steps: window.motion.motionState().steps });
          }, 2000);
        }),
    );
    assert.ok(seen.parts > 50, `${seen.parts} parts moved`);
    // 2 s at 12 drawings a second, with a step of slack at either end.
    assert.ok(seen.most <= 26, `one part changed ${seen.most} times in 2 s`);
    assert.ok(seen.moments <= 26, `changes fell at ${seen.moments} moments in 2 s`);
    await context.close();
  });

  test('a hidden page holds still and takes up at the drawing where it stopped', async () => {
    const { page, context } = await openFixture();
    const result = await page.evaluate(async () => {
      const wait = (ms) => new Promise((r) => setTimeout(r, ms));
      const sprite = document.querySelector('.desk-card[data-state="working"] .sprite');
      await wait(300);
      // The page as a hidden tab sees it.
      let hidden = true;
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
      document.dispatchEvent(new Event('visibilitychange'));
      const held = sprite.style.transform;
      const steps = window.motion.motionState().steps;
      await wait(600);
      const still = {
        same: sprite.style.transform === held,
        steps: window.motion.motionState().steps - steps,
        moving: window.motion.motionState().moving,
        attr: document.documentElement.dataset.motion,
        paused: document.getAnimations().every((a) => a.playState === 'paused'),
      };
      hidden = false;
      document.dispatchEvent(new Event('visibilitychange'));
      const resumed = sprite.style.transform === held;
      // A drawing later on can be alike to the held one (a breath rises and
      // falls the same way), so it is watched for a while.
      let moved = false;
      for (let waited = 0; waited < 3000 && !moved; waited += 100) {
        await wait(100);
        moved = sprite.style.transform !== held;
      }
      return { still, resumed, moved, attr: document.documentElement.dataset.motion };
    });
    assert.deepEqual(result.still, { same: true, steps: 0, moving: false, attr: 'still', paused: true });
    assert.ok(result.resumed, 'the first drawing when shown again is the one it stopped on');
    assert.ok(result.moved, 'and then it moves on');
    assert.equal(result.attr, 'moving');

    await context.close();
  });

  test('cards out of view are not stepped', async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.goto(`${server.url}tests/page/fixtures/villager.html?motion=on`);
    await page.waitForFunction(() => window.fixtureReady);
    const result = await page.evaluate(async () => {
      const { addCard, projectStyle } = window.villager;
      const office = document.getElementById('office');
      // The fixture's grid scrolls with the page: make it a scroller as the
      // village is, with most cards below its fold.
      office.style.height = '400px';
      office.style.overflow = 'auto';
      const cards = [];
      for (let i = 0; i < 60; i++) cards.push(addCard(projectStyle(`p${i}`), 'working'));
      // Two drawings some time apart can be alike (a breath rises and falls
      // the same way), and a card is stepped only once the engine has said
      // it is in view: watch the first card until it has shown several
      // drawings, then see that the last one was left as it was all along.
      const sprite = (c) => c.querySelector('.sprite').style.transform;
      const last = sprite(cards[59]);
      const seen = new Set();
      for (let waited = 0; waited < 8000 && seen.size < 3; waited += 100) {
        await new Promise((r) => setTimeout(r, 100));
        seen.add(sprite(cards[0]));
      }
      return { first: seen.size >= 3, last: sprite(cards[59]) === last };
    });
    assert.deepEqual(result, { first: true, last: true });
    await context.close();
  });

  // The villager fixture, stepped, on a fake clock, with a card of each
  // state and kind added once the stepping runs (so every animation starts
  // with the same clock in every page).
  async function village() {
    const context = await browser.newContext({ viewport: { width: 1000, height: 700 } });
    const page = await context.newPage();
    // The clock stands still from before the page loads, so the village's
    // clock, and every card's, starts at the same moment in every page.
    await page.clock.install({ time: T0 });
    await page.clock.pauseAt(new Date(T0.getTime() + 1000));
    await page.goto(`${server.url}tests/page/fixtures/villager.html?motion=on`);
    await page.waitForFunction(() => window.fixtureReady);
    await page.evaluate(() => {
      const { addCard, projectStyle } = window.villager;
      for (const sub of [false, true]) {
        for (const [i, state] of ['working', 'thinking', 'waiting', 'idle', 'dormant'].entries()) {
          addCard(projectStyle(`p${i}`), state, { sub });
        }
      }
    });
    await page.clock.runFor(100);
    return { page, context };
  }
  // A picture of the cards that do not wait.
  const others = (page) =>
    page.evaluate(() => {
      for (const c of document.querySelectorAll('.desk-card[data-state="waiting"]')) c.style.visibility = 'hidden';
    }).then(async () => {
      const png = await page.locator('#office').screenshot({ animations: 'allow' });
      await page.evaluate(() => {
        for (const c of document.querySelectorAll('.desk-card[data-state="waiting"]')) c.style.visibility = '';
      });
      return png;
    });
  const policy = (page, p) => page.evaluate((p) => window.motion.setPolicy(p), p);

  test('a calm village looked at again takes up each part at the drawing it held', async () => {
    // One page holds its village for 5 s, the other never does: from the
    // hold on, the first is always 5 s behind the second.
    const held = await village();
    const steady = await village();
    // Just after a step, so the hold begins on a whole step.
    for (const v of [held, steady]) await v.page.clock.runFor(1236);
    await policy(held.page, { mode: 'calm', looked: false });
    const atHold = await others(held.page);
    await held.page.clock.runFor(5000);
    const duringHold = await others(held.page);
    await policy(held.page, { mode: 'calm', looked: true });
    const atLook = await others(held.page);
    const moments = [[atHold, await others(steady.page)], [duringHold, atHold], [atLook, atHold]];
    for (const ms of [350, 1000]) {
      await held.page.clock.runFor(ms);
      await steady.page.clock.runFor(ms);
      moments.push([await others(held.page), await others(steady.page)]);
    }
    const names = ['at the hold', '5 s later', 'looked at', 'then 350 ms on', 'then 1 s more'];
    for (const [i, [a, b]] of moments.entries()) {
      const d = await difference(held.page, a, b, 32);
      assert.ok(!d.size && d.share < 0.002 && d.patches === 0, `${names[i]}: ${JSON.stringify(d)}`);
    }
    // And they did move: a second apart, the picture is not the same.
    const d = await difference(held.page, moments[3][0], moments[4][0], 32);
    assert.ok(d.patches > 0, 'the village moves once looked at');
    await held.context.close();
    await steady.context.close();
  });

  test('party mode keeps the waiting card gold, whatever colour the party frame has', async () => {
    const plain = await village();
    const party = await village();
    await party.page.evaluate(() => (document.body.dataset.party = 'on'));
    // The frame along a card's top edge (the border and the ring outside
    // it), clear of the rounded corners.
    const topEdge = (state) =>
      plain.page.evaluate((state) => {
        const r = document.querySelector(`.desk-card[data-state="${state}"]:not(.subagent)`).getBoundingClientRect();
        return { x: Math.round(r.left) + 14, y: Math.round(r.top) - 1, width: Math.round(r.width) - 28, height: 2 };
      }, state);
    const edges = { waiting: await topEdge('waiting'), working: await topEdge('working') };
    for (const ms of [0, 400, 800, 1100]) {
      const shots = {};
      for (const [name, v] of Object.entries({ plain, party })) {
        await v.page.evaluate((t) => window.motion.holdAt(t), ms);
        shots[name] = {};
        for (const [state, clip] of Object.entries(edges)) {
          shots[name][state] = await v.page.screenshot({ clip, animations: 'allow' });
        }
      }
      const same = await difference(plain.page, shots.plain.waiting, shots.party.waiting, 32);
      assert.equal(same.share, 0, `at ${ms} ms the waiting frame is gold with the music on too`);
      const other = await difference(plain.page, shots.plain.working, shots.party.working, 32);
      assert.ok(other.share > 0.5, `at ${ms} ms a working frame takes the party's colour (${other.share})`);
    }
    await plain.context.close();
    await party.context.close();
  });
});
