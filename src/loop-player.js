// The village tune's player: an endless, gapless loop of one shipped track,
// everything scheduled on the audio clock; page timers only top up the
// schedule, so late timers never open a gap.

export const BGM_URL = 'assets/village-bgm.mp3';
export const BGM_VOLUME = 0.4;
export const BGM_CROSSFADE = 1.6;

// Exponential ramps cannot reach zero; this is "silent" for every gain here.
const FLOOR = 0.0001;
const SCHEDULE_MS = 400;
const LOOKAHEAD = 1.0;
const START_DELAY = 0.15;
const MASTER_FADE_IN = 0.6;
const MASTER_FADE_OUT = 0.4;
const STOP_GRACE_MS = 450;

function defaultContext() {
  const Ctor = globalThis.AudioContext ?? globalThis.webkitAudioContext;
  if (!Ctor) throw new Error('Web Audio is not available');
  return new Ctor();
}

// Older engines only know the callback form of decodeAudioData.
function decode(ctx, data) {
  return new Promise((resolve, reject) => {
    const p = ctx.decodeAudioData(data, resolve, reject);
    if (p && typeof p.then === 'function') p.then(resolve, reject);
  });
}

export function errorText(e) {
  if (e && typeof e.message === 'string' && e.message) return e.message;
  return String(e);
}

export class LoopPlayer {
  // options.createContext and options.fetch replace the browser's audio
  // context and fetch (tests drive the player with a fake clock this way).
  constructor(url, options = {}) {
    this.url = url;
    this.ctx = null;
    this.buffer = null;
    this.master = null;
    this.playing = false;
    this.timer = null;
    this.nextStart = 0;
    this.anchor = 0;
    this.sources = new Set();
    this._createContext = options.createContext ?? defaultContext;
    this._fetch = options.fetch ?? ((u) => globalThis.fetch(u));
  }

  async load() {
    if (this.buffer) return;
    if (!this.ctx) this.ctx = this._createContext();
    const res = await this._fetch(this.url);
    if (!res.ok) throw new Error('not-installed');
    const data = await res.arrayBuffer();
    this.buffer = await decode(this.ctx, data);
  }

  _xf() {
    return this.buffer ? Math.min(BGM_CROSSFADE, this.buffer.duration / 3) : 0;
  }

  getLoopDuration() {
    return this.buffer ? this.buffer.duration - this._xf() : 0;
  }

  getPosition() {
    const period = this.getLoopDuration();
    if (!this.playing || !this.buffer || !(period > 0)) return 0;
    // Right after start the first pass is still a moment away; until it
    // begins the position is its start, not the end of an earlier loop.
    const elapsed = Math.max(0, this.ctx.currentTime - this.anchor);
    return ((elapsed % period) + period) % period;
  }

  // One pass over the shared buffer from `offset` to its end, starting at
  // audio time t, fading in over fadeIn and out over the cross-fade.
  _spawn(t, offset, fadeIn) {
    const ctx = this.ctx;
    const playDur = this.buffer.duration - offset;
    const src = ctx.createBufferSource();
    src.buffer = this.buffer;
    const gain = ctx.createGain();
    src.connect(gain);
    gain.connect(this.master);

    const fi = Math.max(0.01, Math.min(fadeIn, playDur / 2));
    const g = gain.gain;
    g.setValueAtTime(FLOOR, t);
    g.exponentialRampToValueAtTime(1, t + fi);
    g.setValueAtTime(1, t + Math.max(fi, playDur - this._xf()));
    g.exponentialRampToValueAtTime(FLOOR, t + playDur);

    src.start(t, offset);
    src.stop(t + playDur + 0.05);

    const pair = { src, gain };
    this.sources.add(pair);
    src.onended = () => {
      this.sources.delete(pair);
      try {
        src.disconnect();
      } catch {}
      try {
        gain.disconnect();
      } catch {}
    };
    return pair;
  }

  _schedule() {
    if (!this.playing || !this.buffer) return;
    const period = this.getLoopDuration();
    // An empty buffer would never advance nextStart.
    if (!(period > 0)) return;
    const horizon = this.ctx.currentTime + LOOKAHEAD;
    const xf = this._xf();
    while (this.nextStart < horizon) {
      this._spawn(this.nextStart, 0, xf);
      this.nextStart += period;
    }
  }

  async start() {
    await this.load();
    const ctx = this.ctx;
    if (ctx.state === 'suspended') await ctx.resume();
    if (!this.master) {
      this.master = ctx.createGain();
      this.master.connect(ctx.destination);
    }
    const now = ctx.currentTime;
    const g = this.master.gain;
    g.cancelScheduledValues(now);
    g.setValueAtTime(FLOOR, now);
    g.exponentialRampToValueAtTime(BGM_VOLUME, now + MASTER_FADE_IN);

    this.playing = true;
    this.nextStart = now + START_DELAY;
    this.anchor = this.nextStart;
    // A second start must not leave the first one's timer running forever.
    if (this.timer !== null) clearInterval(this.timer);
    this._schedule();
    this.timer = setInterval(() => this._schedule(), SCHEDULE_MS);
  }

  seek(position) {
    if (!this.playing || !this.buffer || !Number.isFinite(position)) return;
    const now = this.ctx.currentTime;
    const period = this.getLoopDuration();
    const off = Math.max(0, Math.min(period - 0.05, position));
    for (const { src, gain } of this.sources) {
      try {
        const g = gain.gain;
        g.cancelScheduledValues(now);
        g.setValueAtTime(g.value, now);
        g.exponentialRampToValueAtTime(FLOOR, now + 0.08);
        src.stop(now + 0.1);
      } catch {}
    }
    this.sources.clear();
    this._spawn(now, off, 0.06);
    this.anchor = now - off;
    this.nextStart = now + (period - off);
    this._schedule();
  }

  stop() {
    this.playing = false;
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    if (this.master) {
      const now = this.ctx.currentTime;
      const g = this.master.gain;
      g.cancelScheduledValues(now);
      g.setValueAtTime(g.value, now);
      g.exponentialRampToValueAtTime(FLOOR, now + MASTER_FADE_OUT);
    }
    // Only the passes playing now; a start within the grace period brings
    // its own passes, which must keep playing.
    const fading = [...this.sources];
    setTimeout(() => {
      for (const pair of fading) {
        try {
          pair.src.stop();
        } catch {}
        this.sources.delete(pair);
      }
    }, STOP_GRACE_MS);
  }
}

export function formatTime(seconds) {
  const s = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}
