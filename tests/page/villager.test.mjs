// The villager scene: style derivation from the project name, the built
// element tree, and the style rules that pick animations by card state,
// party mode and reduced motion (checked through computed styles in
// Chromium against the fixture page). Glows and colour changes are layers
// (pseudo-elements) whose opacity moves, so several probes look at those.
import { test, before, after, afterEach, describe } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer, launchBrowser } from './support/harness.mjs';
import { projectStyle } from '../../src/villager.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

test('projectStyle derives colour and variants from the name', () => {
  const cases = [
    // A plain short name; catches a wrong divisor or modulus per field.
    ['abc', 234, { house: 2, head: 1, antenna: 1, face: 2, ears: 0, acc: 0, yard: 2 }],
    // The hash passes 2^32 on the way: catches float overflow or signed wrap.
    ['hello-world', 135, { house: 3, head: 0, antenna: 2, face: 1, ears: 0, acc: 1, yard: 1 }],
    // Empty name: every field at its first value.
    ['', 0, { house: 0, head: 0, antenna: 0, face: 0, ears: 0, acc: 0, yard: 0 }],
    // One emoji is two UTF-16 code units (h = 1773340): catches hashing code points.
    ['🏘', 340, { house: 0, head: 1, antenna: 1, face: 0, ears: 1, acc: 3, yard: 0 }],
  ];
  for (const [name, hue, fields] of cases) {
    assert.deepEqual(
      projectStyle(name),
      { shirt: `hsl(${hue} 55% 52%)`, shirtDark: `hsl(${hue} 52% 42%)`, ...fields },
      `name ${JSON.stringify(name)}`,
    );
  }
  // Same name, same look, every time.
  assert.deepEqual(projectStyle('tinkerholt'), projectStyle('tinkerholt'));
});

describe('in the browser', () => {
  let server;
  let browser;
  before(async () => {
    server = await startServer({ root });
    browser = await launchBrowser();
  });
  let contexts = [];
  afterEach(async () => {
    await Promise.all(contexts.map((c) => c.close()));
    contexts = [];
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });

  // A fixture page with no cards; `reducedMotion` as the system would ask.
  async function openFixture({ party = 'off', reducedMotion = 'no-preference' } = {}) {
    const context = await browser.newContext({ reducedMotion });
    contexts.push(context);
    const page = await context.newPage();
    await page.goto(`${server.url}tests/page/fixtures/villager.html?party=${party}`);
    await page.waitForFunction(() => window.fixtureReady);
    return page;
  }

  // Adds one card per entry of `cards` ({state, sub, style}) and returns, for
  // each, the computed styles named in `probe` ({key: [selector, property]}).
  // A selector may end in ::before or ::after; an empty one is the card.
  function probeCards(page, cards, probe) {
    return page.evaluate(
      ({ cards, probe }) => {
        const { addCard, projectStyle } = window.villager;
        const built = cards.map((c) =>
          addCard(c.style ?? projectStyle(c.name ?? 'probe'), c.state, { sub: c.sub }),
        );
        return built.map((card) => {
          const out = {};
          for (const [key, [sel, prop]] of Object.entries(probe)) {
            const [, base, pseudo] = (sel ?? '').match(/^(.*?)(::before|::after)?$/);
            const node = base ? card.querySelector(base) : card;
            out[key] = getComputedStyle(node, pseudo ?? null).getPropertyValue(prop);
          }
          return out;
        });
      },
      { cards, probe },
    );
  }

  test('buildChar returns a detached scene with the expected tree', async () => {
    const page = await openFixture();
    const got = await page.evaluate(() => {
      const { buildChar, projectStyle } = window.villager;
      const style = projectStyle('hello-world');
      const a = buildChar(style);
      const b = buildChar(style);
      const outline = [];
      const walk = (node, depth) => {
        for (const child of node.children) {
          outline.push(`${'  '.repeat(depth)}${child.className}`);
          walk(child, depth + 1);
        }
      };
      walk(a, 1);
      const sprite = a.querySelector('.sprite');
      return {
        root: a.className,
        outline,
        detached: a.parentNode === null,
        fresh: a !== b && a.querySelector('.head') !== b.querySelector('.head'),
        house: a.querySelector('.house').getAttribute('data-type'),
        yard: a.querySelector('.yard').getAttribute('data-type'),
        variants: ['head', 'antenna', 'face', 'ears', 'acc'].map((k) => sprite.getAttribute(`data-${k}`)),
        eye: sprite.style.getPropertyValue('--eye'),
        roof: a.querySelector('.roof').style.background,
        zzz: a.querySelector('.zzz').textContent,
        zzzChildren: a.querySelector('.zzz').children.length,
      };
    });
    assert.equal(got.root, 'char');
    // prettier-ignore
    assert.deepEqual(got.outline, [
      '  bubble',
      '  house', '    roof', '    wall', '      hwin', '      hwin2', '      door', '      glow', '      glow2', '    chimney',
      '  sprite', '    antenna', '    ear l', '    ear r',
      '    head', '      face', '        eye l', '          tint', '          tint2', '        eye r', '          tint', '          tint2', '      acc',
      '    arm left', '    arm right', '    body', '    laptop', '      screen', '        tint', '        tint2', '      spark',
      '    legs', '      ', '      ',
      '  ground', '  yard', '  zzz', '    ', '    ',
    ]);
    assert.ok(got.detached, 'scene must not be attached anywhere');
    assert.ok(got.fresh, 'each call builds new elements');
    assert.equal(got.house, '3');
    assert.equal(got.yard, '1');
    assert.deepEqual(got.variants, ['0', '2', '1', '0', '1']);
    assert.equal(got.eye, 'hsl(135 55% 52%)');
    assert.equal(got.roof, 'rgb(51, 163, 79)'); // hsl(135 52% 42%)
    assert.equal(got.zzz, 'zzz');
    assert.equal(got.zzzChildren, 2);
  });

  test('house types change only their own parts', async () => {
    const page = await openFixture();
    const base = { shirt: 'red', shirtDark: 'darkred', head: 0, antenna: 0, face: 0, ears: 0, acc: 0, yard: 0 };
    const rows = await probeCards(
      page,
      [0, 1, 2, 3].map((house) => ({ state: 'idle', style: { ...base, house } })),
      {
        width: ['.house', 'width'],
        clip: ['.roof', 'clip-path'],
        roofH: ['.roof', 'height'],
        wallH: ['.wall', 'height'],
        chimney: ['.chimney', 'display'],
        win2: ['.hwin2', 'display'],
      },
    );
    const tri = 'polygon(50% 0px, 100% 100%, 0px 100%)';
    assert.deepEqual(rows, [
      { width: '40px', clip: tri, roofH: '17px', wallH: '21px', chimney: 'none', win2: 'none' },
      { width: '40px', clip: tri, roofH: '17px', wallH: '31px', chimney: 'block', win2: 'block' },
      { width: '40px', clip: 'none', roofH: '8px', wallH: '23px', chimney: 'none', win2: 'none' },
      { width: '26px', clip: tri, roofH: '24px', wallH: '32px', chimney: 'none', win2: 'none' },
    ]);

    // Each window's glow layer lies exactly on its window in every house
    // type: a layer left behind by a per-type move would glow on bare wall.
    const glows = await page.evaluate(() =>
      [...document.querySelectorAll('.wall')].map((wall) => {
        const box = (win, glow) => {
          if (getComputedStyle(win).display === 'none') return null;
          return {
            window: [win.offsetLeft, win.offsetTop, win.offsetWidth, win.offsetHeight, getComputedStyle(win).borderRadius],
            glow: [glow.offsetLeft, glow.offsetTop, glow.offsetWidth, glow.offsetHeight, getComputedStyle(glow).borderRadius],
            shown: getComputedStyle(glow).display !== 'none',
          };
        };
        return [box(wall.querySelector('.hwin'), wall.querySelector('.glow')), box(wall.querySelector('.hwin2'), wall.querySelector('.glow2'))];
      }),
    );
    glows.forEach((pair, type) =>
      pair.forEach((b, i) => {
        if (!b) return;
        assert.ok(b.shown, `house ${type} window ${i + 1}: glow layer shown`);
        assert.deepEqual(b.glow, b.window, `house ${type} window ${i + 1}`);
      }),
    );
    assert.equal(glows.filter(([, w2]) => w2).length, 1, 'only the tall house has a second window');
  });

  const stateProbe = {
    robot: ['.sprite', 'animation-name'],
    robotDur: ['.sprite', 'animation-duration'],
    head: ['.head', 'animation-name'],
    arm: ['.arm.right', 'animation-name'],
    armDelay: ['.arm.right', 'animation-delay'],
    laptop: ['.laptop', 'display'],
    legs: ['.legs', 'display'],
    window: ['.glow', 'animation-name'],
    screen: ['.screen > .tint', 'animation-name'],
    zzz: ['.zzz', 'animation-name'],
    bubble: ['.bubble', 'background-color'],
    card: ['.halo-2', 'animation-name'],
  };

  test('each state picks its own animations', async () => {
    const page = await openFixture();
    const states = ['working', 'thinking', 'waiting', 'idle', 'dormant'];
    const rows = await probeCards(page, states.map((state) => ({ state })), stateProbe);
    const idle = { robot: 'idlebreath', robotDur: '2.8s', head: 'headsway', arm: 'armidle', armDelay: '0.5s', laptop: 'none', legs: 'block', window: 'winGlow', screen: 'none', zzz: 'none', bubble: 'rgb(255, 255, 255)', card: 'none' };
    const expected = {
      working: { ...idle, head: 'workfocus', arm: 'typing', armDelay: '0.2s', laptop: 'block', legs: 'none', screen: 'flicker' },
      thinking: { ...idle, head: 'workfocus', arm: 'typing', armDelay: '0.2s', laptop: 'block', legs: 'none', screen: 'thinkglow' },
      waiting: { ...idle, robot: 'jump', robotDur: '0.7s', bubble: 'rgb(232, 161, 59)', card: 'cardPulse' },
      idle: { ...idle, zzz: 'zfloat' },
      dormant: { ...idle, robotDur: '4.6s', head: 'none', arm: 'none', armDelay: '0s', zzz: 'zfloat' },
    };
    states.forEach((state, i) => assert.deepEqual(rows[i], expected[state], state));

    // A live card switching state changes its animations at once, no rebuild.
    const switched = await page.evaluate(() => {
      const card = document.querySelector('.desk-card[data-state="working"]');
      card.dataset.state = 'waiting';
      const cs = (sel, p) => getComputedStyle(card.querySelector(sel)).getPropertyValue(p);
      return [cs('.sprite', 'animation-name'), cs('.arm.left', 'animation-name'), cs('.laptop', 'display'), cs('.legs', 'display')];
    });
    assert.deepEqual(switched, ['jump', 'armidle', 'none', 'block']);
  });

  test('party mode dances on top of the state, as the rules of precedence say', async () => {
    const page = await openFixture({ party: 'on' });
    const states = ['working', 'thinking', 'waiting', 'idle', 'dormant'];
    const rows = await probeCards(page, states.map((state) => ({ state })), {
      ...stateProbe,
      eye: ['.eye.l > .tint', 'animation-name'],
      eye3: ['.eye.r > .tint2', 'animation-name'],
      screen3: ['.screen > .tint2', 'animation-name'],
      card2: ['.halo-1', 'animation-name'],
      armL: ['.arm.left', 'animation-name'],
    });
    const office = await page.evaluate(() => getComputedStyle(document.querySelector('.floor')).animationName);
    assert.equal(office, 'partyFloor');
    for (const [i, state] of states.entries()) {
      const r = rows[i];
      const robot = { waiting: 'jump', dormant: 'idlebreath' }[state] ?? 'partyDance';
      assert.equal(r.robot, robot, `${state} robot`);
      if (state === 'dormant') assert.equal(r.robotDur, '4.6s');
      assert.equal(r.head, 'partyHead', `${state} head`);
      assert.deepEqual([r.armL, r.arm], ['partyArmL', 'partyArmR'], `${state} arms`);
      assert.equal(r.legs, 'block', `${state} legs`);
      assert.deepEqual([r.eye, r.eye3], ['partyEye', 'partyEye'], `${state} eyes`);
      assert.deepEqual([r.card2, r.card], ['partyCard', 'partyCard'], `${state} frame`);
      const laptop = state === 'working' || state === 'thinking';
      assert.equal(r.laptop, laptop ? 'block' : 'none', `${state} laptop`);
      if (laptop) assert.deepEqual([r.screen, r.screen3], ['partyEye', 'partyEye']);
    }
  });

  // Only transform and opacity run on the compositor; any other animated
  // property makes the page restyle and repaint that card on every frame.
  test('every village animation moves only transform or opacity', async () => {
    for (const party of ['off', 'on']) {
      const page = await openFixture({ party });
      const found = await page.evaluate(() => {
        const { addCard, projectStyle } = window.villager;
        for (const state of ['working', 'thinking', 'waiting', 'idle', 'dormant']) {
          for (const house of [0, 1, 2, 3]) {
            addCard({ ...projectStyle(state), house }, state, { sub: house === 3 });
          }
        }
        const skip = new Set(['offset', 'computedOffset', 'easing', 'composite']);
        return document.getAnimations().map((a) => {
          const props = new Set();
          for (const frame of a.effect.getKeyframes()) {
            for (const key of Object.keys(frame)) if (!skip.has(key)) props.add(key);
          }
          return { name: a.animationName, props: [...props].sort() };
        });
      });
      const names = new Set(found.map((f) => f.name));
      for (const name of party === 'on' ? ['partyEye', 'partyCard', 'partyFloor', 'partyDance'] : ['winGlow', 'flicker', 'thinkglow', 'cardPulse']) {
        assert.ok(names.has(name), `party ${party}: ${name} runs`);
      }
      for (const f of found) {
        assert.ok(
          f.props.length > 0 && f.props.every((p) => p === 'transform' || p === 'opacity'),
          `party ${party}: ${f.name} animates ${f.props.join(', ')}`,
        );
      }
    }
  });

  test('party beat offsets follow the card position in the grid', async () => {
    const page = await openFixture({ party: 'on' });
    // Cards are children 2..7 of the grid (the empty note is child 1).
    const rows = await probeCards(
      page,
      [2, 3, 4, 5, 6, 7].map(() => ({ state: 'idle' })),
      {
        robot: ['.sprite', 'animation-delay'],
        head: ['.head', 'animation-delay'],
        card: ['.halo-1', 'animation-delay'],
        card2: ['.halo-2', 'animation-delay'],
      },
    );
    // The frame's two colour layers keep in step with each other.
    for (const r of rows) assert.equal(r.card2, r.card);
    assert.deepEqual(
      rows.map((r) => [r.robot, r.head, r.card]),
      [
        ['0s', '0s', '-0.4s'], // child 2: 3n+2, 2n
        ['-0.2s', '-0.2s', '-0.8s'], // child 3: 3n
        ['-0.4s', '-0.4s', '-0.4s'], // child 4: 3n+1, 2n
        ['0s', '0s', '0s'], // child 5: 3n+2
        ['-0.2s', '-0.2s', '-0.8s'], // child 6: 3n and 2n, 3n wins
        ['-0.4s', '-0.4s', '0s'], // child 7: 3n+1
      ],
    );
  });

  test('reduced motion stills the party dance but keeps the glows', async () => {
    const still = await openFixture({ party: 'on', reducedMotion: 'reduce' });
    const rows = await probeCards(still, ['working', 'waiting', 'dormant'].map((state) => ({ state })), {
      ...stateProbe,
      armL: ['.arm.left', 'animation-name'],
      eye: ['.eye.l > .tint', 'animation-name'],
    });
    const [working, waiting, dormant] = rows;
    assert.deepEqual(
      [working.robot, working.head, working.armL, working.arm],
      ['none', 'none', 'none', 'none'],
      'dancing parts stand still',
    );
    assert.deepEqual([working.legs, working.screen, working.eye, working.card], ['block', 'partyEye', 'partyEye', 'partyCard']);
    assert.equal(waiting.robot, 'jump');
    assert.deepEqual([dormant.robot, dormant.robotDur], ['idlebreath', '4.6s']);
    const floor = await still.evaluate(() => {
      const office = document.getElementById('office');
      return [getComputedStyle(document.querySelector('.floor')).animationName, getComputedStyle(office).backgroundImage !== 'none'];
    });
    assert.deepEqual(floor, ['none', true], 'the grid keeps its normal background');

    // Without party mode, reduced motion leaves the ordinary animations alone.
    const calm = await openFixture({ party: 'off', reducedMotion: 'reduce' });
    const [plain] = await probeCards(calm, [{ state: 'working' }], stateProbe);
    assert.deepEqual([plain.robot, plain.head, plain.arm], ['idlebreath', 'workfocus', 'typing']);
  });

  test('a subagent robot is smaller than a main one in every state', async () => {
    for (const party of ['off', 'on']) {
      const page = await openFixture({ party });
      const sizes = await page.evaluate(() => {
        const { addCard, projectStyle } = window.villager;
        const out = {};
        for (const state of ['working', 'thinking', 'waiting', 'idle', 'dormant']) {
          const main = addCard(projectStyle('x'), state);
          const sub = addCard(projectStyle('x'), state, { sub: true });
          // Freeze every animation at its start so both are measured alike.
          for (const a of document.getAnimations()) {
            a.pause();
            a.currentTime = 0;
          }
          const h = (card) => card.querySelector('.sprite').getBoundingClientRect().height;
          out[state] = [h(main), h(sub), getComputedStyle(sub.querySelector('.char')).height];
        }
        return out;
      });
      for (const [state, [main, sub, scene]] of Object.entries(sizes)) {
        assert.ok(sub < main * 0.85, `${state}, party ${party}: ${sub} vs ${main}`);
        assert.equal(scene, '78px');
      }
    }
  });

  test('a subagent house is 0.82 of a main one, about its bottom-left corner', async () => {
    const page = await openFixture();
    const houses = await page.evaluate(() => {
      const { addCard, base } = window.villager;
      // Each house's box relative to its scene's bottom-left corner.
      const box = (card) => {
        const scene = card.querySelector('.char').getBoundingClientRect();
        const r = card.querySelector('.house').getBoundingClientRect();
        return { left: r.left - scene.left, bottom: scene.bottom - r.bottom, width: r.width, height: r.height };
      };
      return [0, 1, 2, 3].map((house) => [
        box(addCard(base(0, { house }), 'idle')),
        box(addCard(base(0, { house }), 'idle', { sub: true })),
      ]);
    });
    houses.forEach(([main, sub], type) => {
      const near = (a, b) => Math.abs(a - b) < 0.2;
      assert.ok(near(sub.left, main.left) && near(sub.bottom, main.bottom), `house ${type}: corner ${JSON.stringify([main, sub])}`);
      assert.ok(near(sub.width, main.width * 0.82) && near(sub.height, main.height * 0.82), `house ${type}: size ${JSON.stringify([main, sub])}`);
    });
  });
});
