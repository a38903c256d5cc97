// The music loop: the player's scheduling against a fake audio clock, then
// the real track and the header switch in Chromium.
import { describe, it, before, after, beforeEach, afterEach, mock } from 'node:test';
import assert from 'node:assert/strict';
import { LoopPlayer, BGM_URL, formatTime } from '../../src/loop-player.js';
import { startServer, launchBrowser } from './support/harness.mjs';

const near = (a, b, eps = 1e-9) => Math.abs(a - b) <= eps;

// ------------------------------------------------------------ fake engine

class FakeParam {
  constructor(value) {
    this.value = value;
    this.events = [];
  }
  setValueAtTime(v, t) {
    this.events.push(['set', v, t]);
  }
  exponentialRampToValueAtTime(v, t) {
    this.events.push(['exp', v, t]);
  }
  cancelScheduledValues(t) {
    this.events.push(['cancel', t]);
  }
}

class FakeNode {
  constructor(kind) {
    this.kind = kind;
    this.outputs = [];
    this.disconnected = false;
  }
  connect(n) {
    this.outputs.push(n);
  }
  disconnect() {
    this.disconnected = true;
  }
}

class FakeContext {
  constructor({ duration = 134.4, state = 'running', resumeError = null } = {}) {
    this.currentTime = 0;
    this.state = state;
    this.destination = new FakeNode('destination');
    this.duration = duration;
    this.resumeError = resumeError;
    this.gains = [];
    this.sources = [];
  }
  createGain() {
    const g = new FakeNode('gain');
    g.gain = new FakeParam(1);
    this.gains.push(g);
    return g;
  }
  createBufferSource() {
    const s = new FakeNode('source');
    s.starts = [];
    s.stops = [];
    s.start = (t, off) => s.starts.push([t, off]);
    s.stop = (t) => s.stops.push(t);
    this.sources.push(s);
    return s;
  }
  decodeAudioData(data) {
    if (data.byteLength === 0) return Promise.reject(new Error('Unable to decode audio data'));
    return Promise.resolve({ duration: this.duration });
  }
  async resume() {
    if (this.resumeError) throw new Error(this.resumeError);
    this.state = 'running';
  }
}

const okFetch = () => ({ ok: true, arrayBuffer: async () => new ArrayBuffer(8) });

function rig({ duration, fetch = okFetch, ctx: ctxOptions } = {}) {
  const made = [];
  const fetched = [];
  const player = new LoopPlayer(BGM_URL, {
    createContext: () => {
      const c = new FakeContext({ duration, ...ctxOptions });
      made.push(c);
      return c;
    },
    fetch: (url) => {
      fetched.push(url);
      return fetch(url, fetched.length);
    },
  });
  return { player, made, fetched, ctx: () => made[0] };
}

// Audio-clock start time of every pass created so far, in order.
const passStarts = (ctx) => ctx.sources.map((s) => s.starts[0][0]);

describe('loop player on a fake audio clock', () => {
  beforeEach(() => mock.timers.enable({ apis: ['setInterval', 'setTimeout'] }));
  afterEach(() => mock.timers.reset());

  it('derives cross-fade and loop period from the track length', async () => {
    const empty = new LoopPlayer(BGM_URL);
    assert.equal(empty._xf(), 0);
    assert.equal(empty.getLoopDuration(), 0);
    const cases = [
      // [track seconds, cross-fade, period]
      [134.4, 1.6, 132.8], // the shipped track
      [4.8, 1.6, 3.2], // exactly where a third equals the full fade
      [3, 1, 2], // short track: a third of its length
      [0.3, 0.1, 0.2],
    ];
    for (const [duration, xf, period] of cases) {
      const { player } = rig({ duration });
      await player.load();
      assert.ok(near(player._xf(), xf), `xf for ${duration}`);
      assert.ok(near(player.getLoopDuration(), period), `period for ${duration}`);
    }
  });

  it('starts with a master fade and a first pass shaped by the cross-fade', async () => {
    const { player, ctx } = rig();
    await player.load();
    ctx().currentTime = 10;
    await player.start();
    const c = ctx();
    const master = player.master;
    assert.deepEqual(master.outputs, [c.destination]);
    assert.deepEqual(master.gain.events, [
      ['cancel', 10],
      ['set', 0.0001, 10],
      ['exp', 0.4, 10.6],
    ]);
    assert.equal(c.sources.length, 1);
    const [src] = c.sources;
    const t = 10.15;
    assert.deepEqual(src.starts, [[t, 0]]);
    assert.ok(near(src.stops[0], t + 134.4 + 0.05));
    const gain = src.outputs[0];
    assert.deepEqual(gain.outputs, [master]);
    const ev = gain.gain.events;
    assert.deepEqual(ev[0], ['set', 0.0001, t]);
    assert.deepEqual([ev[1][0], ev[1][1]], ['exp', 1]);
    assert.ok(near(ev[1][2], t + 1.6));
    assert.deepEqual([ev[2][0], ev[2][1]], ['set', 1]);
    assert.ok(near(ev[2][2], t + 132.8), 'fade-out begins one cross-fade before the end');
    assert.deepEqual([ev[3][0], ev[3][1]], ['exp', 0.0001]);
    assert.ok(near(ev[3][2], t + 134.4));
    assert.ok(near(player.anchor, t));
    assert.ok(near(player.nextStart, t + 132.8));

    // A finished source is forgotten and unplugged.
    src.onended();
    assert.equal(player.sources.size, 0);
    assert.ok(src.disconnected && gain.disconnected);
  });

  it('keeps passes back to back, never more than 1 s ahead of the clock', async () => {
    // 3 s track: period 2 s, so 20 s of play crosses many seams.
    const { player, ctx } = rig({ duration: 3 });
    await player.start();
    const c = ctx();
    const spawnedAt = new Map();
    const note = () => c.sources.forEach((s) => spawnedAt.has(s) || spawnedAt.set(s, c.currentTime));
    note();
    for (let i = 0; i < 50; i++) {
      c.currentTime += 0.4;
      mock.timers.tick(400);
      note();
    }
    const starts = passStarts(c);
    for (const s of c.sources) {
      assert.equal(s.buffer, player.buffer, 'one decoded copy shared by every pass');
      assert.ok(s.starts[0][0] - spawnedAt.get(s) <= 1.0 + 1e-9, 'scheduled too far ahead');
      assert.equal(s.starts[0][1], 0, 'every pass plays from the top');
    }
    for (let i = 1; i < starts.length; i++) assert.ok(near(starts[i] - starts[i - 1], 2), `gap at ${i}`);
    // Passes cover the clock up to the look-ahead: no hole, nothing extra.
    assert.ok(starts.at(-1) <= c.currentTime + 1.0 && starts.at(-1) + 2 > c.currentTime + 1.0 - 1e-9);
  });

  it('reports the position modulo the loop period', async () => {
    const { player, ctx } = rig();
    assert.equal(player.getPosition(), 0, 'nothing loaded');
    await player.start(); // anchor at 0.15
    const c = ctx();
    for (const [clock, pos] of [
      [0.05, 0], // before the first pass begins
      [0.15, 0],
      [10.15, 10],
      [132.95, 0], // one period later
      [132.8 * 3 + 0.15 + 66.4, 66.4],
    ]) {
      c.currentTime = clock;
      assert.ok(near(player.getPosition(), pos, 1e-6), `at ${clock}: ${player.getPosition()}`);
    }
    player.stop();
    assert.equal(player.getPosition(), 0, 'stopped');
  });

  it('seeks with a short fade, clamped to the loop, and reschedules from there', async () => {
    const period = 132.8;
    for (const [asked, off] of [
      [40, 40],
      [-3, 0],
      [1e9, period - 0.05], // the very end still leaves a sliver to play
    ]) {
      const { player, ctx } = rig();
      await player.start();
      const c = ctx();
      const old = [...player.sources];
      const made = c.sources.length;
      c.currentTime = 5;
      player.seek(asked);
      for (const { src, gain } of old) {
        assert.equal(src.stops.at(-1), 5.1);
        assert.deepEqual(gain.gain.events.slice(-3), [
          ['cancel', 5],
          ['set', gain.gain.value, 5],
          ['exp', 0.0001, 5.08],
        ]);
        assert.ok(!player.sources.has(old[0]));
      }
      const fresh = c.sources[made];
      assert.deepEqual(fresh.starts[0], [5, off]);
      const ev = fresh.outputs[0].gain.events;
      assert.ok(near(ev[1][2], 5 + Math.min(0.06, (134.4 - off) / 2)), 'short fade-in');
      assert.ok(near(player.anchor, 5 - off));
      assert.ok(near(player.getPosition(), off, 1e-6));
      // The next pass from the top follows the rest of this one; when that is
      // under a second away it is queued at once.
      const next = 5 + period - off;
      if (next < 6) {
        assert.ok(near(c.sources[made + 1].starts[0][0], next));
        assert.ok(near(player.nextStart, next + period));
      } else {
        assert.equal(c.sources.length, made + 1);
        assert.ok(near(player.nextStart, next));
      }
    }
  });

  it('ignores seeking while stopped', async () => {
    const { player, ctx } = rig();
    player.seek(10);
    await player.start();
    player.stop();
    const before = ctx().sources.length;
    player.seek(10);
    assert.equal(ctx().sources.length, before);
  });

  it('stop fades out, ends the schedule, and a quick restart keeps its own passes', async () => {
    const { player, ctx } = rig({ duration: 3 });
    await player.start();
    const c = ctx();
    c.currentTime = 1;
    mock.timers.tick(400);
    const first = [...player.sources];
    assert.ok(first.length >= 1);

    player.stop();
    assert.deepEqual(player.master.gain.events.slice(-3), [
      ['cancel', 1],
      ['set', player.master.gain.value, 1],
      ['exp', 0.0001, 1.4],
    ]);
    c.currentTime = 1.2;
    mock.timers.tick(200);
    await player.start(); // within half a second of the stop
    const second = [...player.sources].filter((p) => !first.includes(p));
    assert.ok(second.length >= 1);

    mock.timers.tick(300); // the stop's grace period ends
    for (const p of first) {
      assert.equal(p.src.stops.length, 2, 'old pass stopped');
      assert.ok(!player.sources.has(p));
    }
    for (const p of second) {
      assert.equal(p.src.stops.length, 1, 'new pass left alone');
      assert.ok(player.sources.has(p));
    }
    assert.ok(player.playing);

    // After a real stop the interval is gone: the clock moves, nothing spawns.
    player.stop();
    const count = c.sources.length;
    c.currentTime = 30;
    mock.timers.tick(5000);
    assert.equal(c.sources.length, count);
  });

  it('a failed start keeps the context, reports why, and the next start retries', async () => {
    const cases = [
      // [name, rig options, message, fetches on retry, buffer kept]
      ['missing track', { fetch: (u, n) => (n === 1 ? { ok: false, status: 404 } : okFetch()) }, 'not-installed', 2, false],
      ['network error', { fetch: (u, n) => (n === 1 ? Promise.reject(new TypeError('Failed to fetch')) : okFetch()) }, 'Failed to fetch', 2, false],
      ['undecodable', { fetch: (u, n) => (n === 1 ? { ok: true, arrayBuffer: async () => new ArrayBuffer(0) } : okFetch()) }, 'Unable to decode audio data', 2, false],
      // Decoded fine, but the context would not resume: no second download.
      ['no resume', { ctx: { state: 'suspended', resumeError: 'not allowed' } }, 'not allowed', 1, true],
    ];
    for (const [name, options, message, fetches, kept] of cases) {
      const { player, made, fetched } = rig(options);
      await assert.rejects(player.start(), { message }, name);
      assert.equal(made.length, 1, `${name}: context created`);
      assert.equal(player.ctx, made[0], `${name}: context kept`);
      assert.equal(Boolean(player.buffer), kept, `${name}: buffer`);
      assert.equal(player.playing, false, name);
      assert.equal(player.timer, null, name);
      assert.equal(made[0].sources.length, 0, `${name}: nothing scheduled`);
      made[0].resumeError = null;
      await player.start();
      assert.equal(made.length, 1, `${name}: same context on retry`);
      assert.equal(fetched.length, fetches, `${name}: downloads`);
      assert.ok(player.playing && player.sources.size >= 1, `${name}: plays after retry`);
      player.stop();
    }
  });

  it('a failed start does not cut short the fade-out of the previous stop', async () => {
    const { player, ctx } = rig();
    await player.start();
    const old = [...player.sources];
    player.stop();
    ctx().state = 'suspended';
    ctx().resumeError = 'not allowed';
    await assert.rejects(player.start());
    mock.timers.tick(450);
    for (const p of old) assert.equal(p.src.stops.length, 2, 'old passes still stopped');
    assert.equal(player.sources.size, 0);
  });

  it('formats times as m:ss, rounding down', () => {
    for (const [s, text] of [
      [0, '0:00'],
      [59.99, '0:59'],
      [132.8, '2:12'],
      [600, '10:00'],
      [-4, '0:00'],
      [NaN, '0:00'],
    ]) {
      assert.equal(formatTime(s), text, String(s));
    }
  });
});

// ------------------------------------------------------------- in Chromium

// The real page, in English, with the audio engine watched from outside:
// every context, decoded track and started pass is recorded where the test
// can read it, while the page's own code runs unchanged.
function watchAudio() {
  localStorage.setItem('tinkerholt-lang', 'en');
  const seen = { contexts: 0, buffers: [], passes: 0 };
  window.__audio = seen;
  const Real = window.AudioContext;
  window.AudioContext = class extends Real {
    constructor(...args) {
      super(...args);
      seen.contexts++;
    }
    decodeAudioData(...args) {
      return super.decodeAudioData(...args).then((b) => {
        seen.buffers.push({ duration: b.duration, channels: b.numberOfChannels });
        return b;
      });
    }
    createBufferSource() {
      const source = super.createBufferSource();
      const start = source.start.bind(source);
      source.start = (...a) => {
        seen.passes++;
        return start(...a);
      };
      return source;
    }
  };
}

describe('music switch in Chromium', () => {
  let browser;
  before(async () => {
    browser = await launchBrowser(['--autoplay-policy=no-user-gesture-required']);
  });
  after(async () => {
    await browser?.close();
  });

  async function open(overrides = {}) {
    const server = await startServer({ overrides });
    const page = await browser.newPage();
    await page.addInitScript(watchAudio);
    await page.goto(server.url);
    await page.waitForFunction(() => document.getElementById('bgm-toggle').title === 'Village BGM (loop)');
    return {
      page,
      state: () =>
        page.evaluate(() => {
          const toast = document.getElementById('toast');
          return {
            text: document.getElementById('bgm-toggle').textContent,
            pressed: document.getElementById('bgm-toggle').getAttribute('aria-pressed'),
            on: document.getElementById('bgm').dataset.on,
            party: document.body.dataset.party,
            time: document.getElementById('bgm-time').textContent,
            fill: document.getElementById('bgm-seek-fill').style.width,
            toast: toast ? { message: toast.textContent, ok: toast.dataset.ok === '1' } : null,
          };
        }),
      close: async () => {
        await page.close();
        await server.close();
      },
    };
  }

  const OFF = { text: '🔇', pressed: 'false', on: 'false', party: 'off' };
  const ON = { text: '🔊', pressed: 'true', on: 'true', party: 'on' };
  const pick = (s) => ({ text: s.text, pressed: s.pressed, on: s.on, party: s.party });

  it('plays the real track in a loop, seeks, and follows the switch', async () => {
    const t = await open();
    try {
      const { page } = t;
      assert.deepEqual(pick(await t.state()), OFF, 'off after load');

      // A second click while the track is still loading joins the first
      // start rather than starting an overlapping loop.
      await page.evaluate(() => {
        const btn = document.getElementById('bgm-toggle');
        btn.click();
        btn.click();
      });
      await page.waitForFunction(() => document.getElementById('bgm').dataset.on === 'true');
      assert.deepEqual(pick(await t.state()), ON);
      const audio = await page.evaluate(() => window.__audio);
      assert.equal(audio.contexts, 1);
      assert.equal(audio.passes, 1, 'one pass playing');
      assert.equal(audio.buffers.length, 1, 'track decoded once');
      assert.ok(Math.abs(audio.buffers[0].duration - 134.4) < 0.06, `decoded length ${audio.buffers[0].duration}`);
      assert.equal(audio.buffers[0].channels, 2);

      await page.waitForFunction(() => /^0:0\d \/ 2:12$/.test(document.getElementById('bgm-time').textContent));

      // The popover shows on hover while playing.
      await page.hover('#bgm-toggle');
      await page.waitForFunction(() => getComputedStyle(document.querySelector('.bgm-pop')).opacity === '1');

      // The pointer travels down from the button across the gap to the bar
      // and the popover stays open on the way.
      const box = await page.locator('#bgm-seek').boundingBox();
      const y = box.y + box.height / 2;
      await page.mouse.move(box.x + box.width * 0.1, y, { steps: 12 });
      await page.waitForTimeout(200);
      assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.bgm-pop')).opacity), '1');

      // Drag across the bar: painted while dragging, sought on release.
      await page.mouse.down();
      await page.mouse.move(box.x + box.width * 0.75, y, { steps: 4 });
      assert.equal((await t.state()).fill, '75%'); // written as 75.0%, read back normalised
      await page.mouse.up();
      await page.waitForFunction(() => document.getElementById('bgm-time').textContent.startsWith('1:39 /'));

      await page.click('#bgm-toggle');
      const off = await t.state();
      assert.deepEqual(pick(off), OFF);
      assert.equal(off.time, '0:00 / 2:12');
      assert.equal(off.fill, '0%');
      assert.equal(off.toast, null);
      // Popover stays hidden off, even under the pointer.
      await page.hover('#bgm-toggle');
      await page.waitForTimeout(300);
      assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.bgm-pop')).opacity), '0');
    } finally {
      await t.close();
    }
  });

  it('a track that cannot be had leaves the switch off with a toast', async () => {
    const cases = [
      [{ status: 404, body: 'not found' }, 'BGM file not installed (put src/assets/village-bgm.mp3)'],
      [{ status: 200, type: 'audio/mpeg', body: 'not really an mp3' }, /^Couldn't play BGM: .+/],
    ];
    for (const [override, expected] of cases) {
      const t = await open({ '/assets/village-bgm.mp3': override });
      try {
        await t.page.click('#bgm-toggle');
        await t.page.waitForFunction(() => document.getElementById('toast'));
        const s = await t.state();
        assert.deepEqual(pick(s), OFF);
        assert.equal(s.toast.ok, false);
        if (expected instanceof RegExp) assert.match(s.toast.message, expected);
        else assert.equal(s.toast.message, expected);
      } finally {
        await t.close();
      }
    }
  });

  it('shows that it is loading, and says so when no sound ever starts', async () => {
    // An engine with no sound device: the audio clock never starts.
    const server = await startServer();
    const page = await browser.newPage();
    try {
      await page.clock.install();
      await page.addInitScript(() => {
        localStorage.setItem('tinkerholt-lang', 'en');
        window.AudioContext = class extends window.AudioContext {
          get state() {
            return 'suspended';
          }
          resume() {
            return new Promise(() => {});
          }
        };
      });
      await page.goto(server.url);
      await page.click('#bgm-toggle');
      await page.waitForFunction(() => document.getElementById('bgm').hasAttribute('data-loading'));
      const look = () =>
        page.evaluate(() => {
          const btn = document.getElementById('bgm-toggle');
          const toast = document.getElementById('toast');
          return [btn.textContent, btn.getAttribute('aria-busy'), toast?.dataset.show === '1' ? toast.textContent : null];
        });
      assert.deepEqual(await look(), ['⏳', 'true', null]);
      await page.clock.runFor(10_000);
      await page.waitForFunction(() => !document.getElementById('bgm').hasAttribute('data-loading'));
      assert.deepEqual(await look(), ['🔇', 'false', "Couldn't play BGM: no sound output answered (check the sound device)"]);
      assert.equal(await page.evaluate(() => document.body.dataset.party), 'off');
    } finally {
      await page.close();
      await server.close();
    }
  });

  it('the seek bar is inert while the music is off', async () => {
    const t = await open();
    try {
      // Pointer events straight at the bar (the popover is hidden while off).
      await t.page.evaluate(() => {
        const bar = document.getElementById('bgm-seek');
        const r = bar.getBoundingClientRect();
        const at = { clientX: r.left + r.width / 2, clientY: r.top + 8, pointerId: 1, bubbles: true };
        bar.dispatchEvent(new PointerEvent('pointerdown', at));
        bar.dispatchEvent(new PointerEvent('pointermove', at));
        bar.dispatchEvent(new PointerEvent('pointerup', at));
      });
      await t.page.waitForTimeout(300);
      const s = await t.state();
      assert.deepEqual(pick(s), OFF);
      assert.equal(s.time, '0:00 / 0:00');
      assert.equal(s.fill, '');
      assert.equal(await t.page.evaluate(() => window.__audio.contexts), 0, 'no audio started');
    } finally {
      await t.close();
    }
  });
});
