// Motion modes on the page: which parts of the village move in each mode,
// with the user looking at it or not, read from the parts themselves as the
// page draws them; the times that move on with them; the choice kept and
// told to the back end; the header's menu. The page's clock is a fake one,
// moved on by the test, so what moves is told apart from what holds without
// waiting on real time.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, session } from './support/page-fixture.mjs';

const env = usePage();
const T0 = new Date('2025-03-01T10:00:00Z');

// Two waiting agents among working ones, all in view.
const fleet = (nowMs) =>
  ['w1', 'a', 'b', 'w2', 'c', 'd'].map((id) =>
    session(id, { state: id.startsWith('w') ? 'waiting' : 'working', tool: 'Edit', last_ms: nowMs }),
  );

// The parts whose drawing tells what moves.
const PARTS = {
  waitingRobot: ['.desk-card[data-state="waiting"] .sprite', 'transform'],
  waitingGlow: ['.desk-card[data-state="waiting"] > .halo-2', 'opacity'],
  waitingHouse: ['.desk-card[data-state="waiting"] .wall > .glow', 'opacity'],
  otherRobot: ['.desk-card[data-state="working"] .sprite', 'transform'],
  otherHead: ['.desk-card[data-state="working"] .head', 'transform'],
};

// Which parts changed their drawing over 2 s of page time, and whether a
// step is still on its way at the end.
async function whatMoves(page) {
  const look = () =>
    page.evaluate(
      (parts) =>
        Object.fromEntries(
          Object.entries(parts).map(([name, [sel, prop]]) => [
            name,
            [...document.querySelectorAll(sel)].map((n) => n.style.getPropertyValue(prop)).join('|'),
          ]),
        ),
      PARTS,
    );
  const seen = Object.fromEntries(Object.keys(PARTS).map((k) => [k, new Set()]));
  for (let i = 0; i < 9; i++) {
    for (const [k, v] of Object.entries(await look())) seen[k].add(v);
    await page.clock.runFor(250);
  }
  const moved = Object.fromEntries(Object.entries(seen).map(([k, s]) => [k, s.size > 1]));
  const { stepping } = await page.evaluate(() => import('./motion.js').then((m) => m.motionState()));
  return { ...moved, stepping };
}

// The header's motion menu: choosing from it, and the mode it shows.
async function choose(page, mode) {
  await page.click('#motion-btn');
  await page.click(`#motion-menu [data-mode="${mode}"]`);
}
const shownMode = (page) => page.$eval('#motion-menu [aria-checked="true"]', (b) => b.dataset.mode);

const blur = (page) => page.evaluate(() => window.dispatchEvent(new Event('blur')));
const focus = (page) => page.evaluate(() => window.dispatchEvent(new Event('focus')));
// The pointer leaves the window: the page gets an "out" towards nothing.
const pointerOut = (page) =>
  page.evaluate(() => document.body.dispatchEvent(new PointerEvent('pointerout', { bubbles: true, relatedTarget: null })));

async function openVillage(options = {}) {
  const page = await env.open({ clock: T0, ...options });
  await page.push('fleet-update', fleet(T0.getTime() + 60_000));
  await page.clock.runFor(500);
  // Nobody looks yet: focused, but the pointer is elsewhere.
  await focus(page);
  await pointerOut(page);
  return page;
}

const ALL = { waitingRobot: true, waitingGlow: true, waitingHouse: true, otherRobot: true, otherHead: true, stepping: true };
const WAITING_ONLY = { ...ALL, waitingHouse: false, otherRobot: false, otherHead: false };
const NONE = { waitingRobot: false, waitingGlow: false, waitingHouse: false, otherRobot: false, otherHead: false, stepping: false };

describe('motion modes', () => {
  it('moves what each mode and look lets move', async () => {
    const page = await openVillage();
    const rows = [
      // [mode, how the user looks, what moves]
      ['calm', 'focused, pointer elsewhere', async () => {}, WAITING_ONLY],
      ['calm', 'focused, pointer over it', () => page.mouse.move(400, 300), ALL],
      ['calm', 'not focused, pointer over it', () => blur(page), WAITING_ONLY],
      ['calm', 'focused again, pointer over it', () => focus(page), ALL],
      ['calm', 'pointer gone, a key pressed', async () => (await pointerOut(page), await page.keyboard.press('Shift')), ALL],
      // The key counts for 30 s; 2 s of it went by in the row above.
      ['calm', 'that key 30 s ago', () => page.clock.runFor(28_500), WAITING_ONLY],
      ['calm', 'pointer gone, clicked', async () => (await page.mouse.click(5, 5), await pointerOut(page)), ALL],
      ['full', 'not focused', async () => (await blur(page), await choose(page, 'full')), ALL],
      ['still', 'not focused', () => choose(page, 'still'), NONE],
      ['still', 'focused, pointer over it', async () => (await focus(page), await page.mouse.move(300, 300)), NONE],
      ['calm', 'not focused, nothing waits', async () => {
        await choose(page, 'calm');
        await blur(page);
        await page.push('fleet-update', fleet(T0.getTime()).map((s) => ({ ...s, state: 'working' })));
      }, NONE],
    ];
    for (const [mode, how, set, want] of rows) {
      await set();
      assert.deepEqual(await whatMoves(page), want, `${mode}, ${how}`);
    }
    // Each choice is kept, and the back end heard each mode in use.
    assert.equal(await page.evaluate(() => localStorage.getItem('tinkerholt-motion')), 'calm');
    assert.deepEqual(
      (await page.calls('set_motion')).map((c) => c.args.mode),
      ['calm', 'full', 'still', 'calm'],
    );
  });

  it('reduced motion means still until the user chooses; a choice is kept', async () => {
    const page = await openVillage();
    await page.emulateMedia({ reducedMotion: 'reduce' });
    assert.equal(await shownMode(page), 'still');
    assert.deepEqual(await whatMoves(page), NONE);
    // The tray's choice comes as an event, and wins over the system's wish.
    await page.push('motion-update', 'full');
    assert.equal(await shownMode(page), 'full');
    assert.deepEqual(await whatMoves(page), ALL);
    assert.equal(await page.evaluate(() => localStorage.getItem('tinkerholt-motion')), 'full');
    // Not a mode: nothing changes.
    await page.push('motion-update', 'fast');
    await page.push('motion-update', null);
    assert.equal(await shownMode(page), 'full');
    assert.deepEqual((await page.calls('set_motion')).map((c) => c.args.mode), ['calm', 'still', 'full']);

    // The next start keeps the choice.
    await page.reload();
    await page.waitForFunction(() => window.__bridge?.calls.some((c) => c.cmd === 'set_motion'));
    assert.equal(await shownMode(page), 'full');
    assert.deepEqual((await page.calls('set_motion')).map((c) => c.args.mode), ['full']);
  });

  it('the times move on every second only while the village moves for someone', async () => {
    const page = await openVillage();
    // The very same list each second, as the back end sends an unchanged one.
    const second = async () => {
      await page.clock.runFor(1000);
      return page.evaluate(() => {
        window.__bridge.emit('fleet-update', (window.__same ??= window.__bridge.lastList));
        return [document.querySelector('#office > [data-id] .rel').textContent, document.getElementById('updated').textContent];
      });
    };
    await page.evaluate((list) => {
      window.__bridge.lastList = list;
      window.__bridge.emit('fleet-update', list);
    }, fleet(Date.parse('2025-03-01T10:00:50Z')));
    const first = await second();
    assert.equal(first[0], '11s ago');
    // Nobody looks: held until the minute turns (10:02:00).
    const held = [];
    for (let i = 0; i < 8; i++) held.push(await second());
    assert.deepEqual(new Set(held.map(String)), new Set([String(first)]));
    await page.clock.runFor(50_000);
    const turned = await second();
    assert.notDeepEqual(turned, first);
    assert.match(turned[0], /^1m ago$/);
    // A look brings them up to date at once, and then they move every second.
    await page.clock.runFor(3000);
    await page.mouse.move(400, 300);
    const looked = await page.evaluate(() => document.getElementById('updated').textContent);
    assert.notEqual(looked, turned[1]);
    const a = await second();
    const b = await second();
    assert.notEqual(a[1], b[1], 'the time of the last update moves every second');
    // Full moves them every second without a look.
    await pointerOut(page);
    await choose(page, 'full');
    await pointerOut(page);
    const c = await second();
    const d = await second();
    assert.notEqual(c[1], d[1]);
  });

  it('the menu: both languages, the keyboard, and closing', async () => {
    const page = await openVillage({ languages: ['ja'] });
    const texts = () => page.$$eval('#motion-menu .mm-name', (ns) => ns.map((n) => n.textContent));
    assert.deepEqual(await texts(), ['🏃 フル', '🚶 おだやか', '🧍 止める']);
    assert.equal(await page.getAttribute('#motion-btn', 'title'), '動き: おだやか');
    await page.click('#lang-switch [data-lang="en"]');
    assert.deepEqual(await texts(), ['🏃 Full', '🚶 Calm', '🧍 Still']);
    assert.equal(await page.getAttribute('#motion-btn', 'title'), 'Motion: Calm');
    assert.match(await page.textContent('#motion-menu [data-mode="calm"] .mm-note'), /only the agents waiting for you/);

    // From the keyboard: open on the chosen one, move down, take it.
    await page.focus('#motion-btn');
    await page.keyboard.press('Enter');
    assert.equal(await page.getAttribute('#motion-btn', 'aria-expanded'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.mode), 'calm');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    assert.equal(await shownMode(page), 'still');
    assert.equal(await page.isHidden('#motion-menu'), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'motion-btn');
    assert.equal(await page.textContent('#motion-btn'), '🧍');
    // Escape, or a click elsewhere, closes it unchanged.
    await page.keyboard.press('Enter');
    await page.keyboard.press('Escape');
    assert.equal(await page.isHidden('#motion-menu'), true);
    await page.click('#motion-btn');
    await page.mouse.click(400, 400);
    assert.equal(await page.isHidden('#motion-menu'), true);
    assert.equal(await shownMode(page), 'still');
  });

  it('the menu opens inside the window, however narrow', async () => {
    const page = await openVillage();
    for (const width of [1120, 360]) {
      await page.setViewportSize({ width, height: 640 });
      await page.click('#motion-btn');
      const box = await page.locator('#motion-menu').boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= width, `${width}: ${JSON.stringify(box)}`);
      await page.keyboard.press('Escape');
    }
  });
});
