// The header switch of the village tune (and with it the village's party
// mode) and its seek popover; the loop itself is loop-player.js.
//
// Importing this module touches neither the DOM nor the audio engine; the
// page calls initBgm once.

import { BGM_URL, LoopPlayer, errorText, formatTime } from './loop-player.js';

// How often the seek bar follows the music.
const PAINT_MS = 250;
// How long the track may take to load and the audio clock to start moving;
// an engine without a sound device may never get there.
export const START_LIMIT_MS = 10000;
const CLOCK_POLL_MS = 100;

let deps = null;
let player = null;
let els = null;
let bgmOn = false;
let bgmDragging = false;
let starting = null;


function paint(p, d) {
  if (!els) return;
  const fraction = d > 0 ? Math.min(1, Math.max(0, p / d)) : 0;
  if (els.fill) els.fill.style.width = `${(fraction * 100).toFixed(1)}%`;
  if (els.time) els.time.textContent = `${formatTime(p)} / ${formatTime(d)}`;
}

export function setBgmButton(on) {
  const btn = document.getElementById('bgm-toggle');
  if (btn) {
    btn.textContent = on ? '🔊' : '🔇';
    btn.setAttribute('aria-pressed', on ? 'true' : 'false');
  }
  document.getElementById('bgm')?.setAttribute('data-on', on ? 'true' : 'false');
  document.body.setAttribute('data-party', on ? 'on' : 'off');
}

// The switch while the track loads and the sound starts.
function setBgmLoading(loading) {
  const btn = document.getElementById('bgm-toggle');
  if (btn) {
    if (loading) btn.textContent = '⏳';
    btn.setAttribute('aria-busy', loading ? 'true' : 'false');
  }
  document.getElementById('bgm')?.toggleAttribute('data-loading', loading);
}

function failToast(e) {
  if (!deps) return;
  const pack = deps.getPack();
  const m = errorText(e);
  let text = pack.toast.bgmFail(m);
  if (m === 'not-installed') text = pack.toast.bgmMissing;
  else if (m === 'no-sound') text = pack.toast.bgmNoSound;
  deps.toast(text, false);
}

// Resolves once the audio clock moves on from where it stands, rejects with
// "no-sound" when it has not by `deadline` (a page time).
function clockMoves(deadline) {
  const from = player.ctx?.currentTime ?? 0;
  return new Promise((resolve, reject) => {
    const look = () => {
      if ((player.ctx?.currentTime ?? 0) > from) resolve();
      else if (performance.now() >= deadline) reject(new Error('no-sound'));
      else setTimeout(look, CLOCK_POLL_MS);
    };
    look();
  });
}

// The player started and heard within the time limit; a start that gives up
// stops whatever the late player still sets going.
function startWithin(limitMs) {
  const deadline = performance.now() + limitMs;
  let gaveUp = false;
  const started = player.start().then(() => {
    if (gaveUp) {
      player.stop();
      return undefined;
    }
    return clockMoves(deadline);
  });
  const timeout = new Promise((_, reject) => {
    const timer = setTimeout(() => {
      gaveUp = true;
      reject(new Error('no-sound'));
    }, limitMs);
    started.then(
      () => clearTimeout(timer),
      () => clearTimeout(timer),
    );
  });
  return Promise.race([started, timeout]).catch((e) => {
    gaveUp = true;
    if (player.playing) player.stop();
    throw e;
  });
}

// Resolves once the switch has settled. A click while the track is still
// loading joins that start instead of starting a second, overlapping loop.
export function setBgm(on) {
  if (!player) return Promise.resolve();
  if (on) {
    if (bgmOn) return Promise.resolve();
    if (starting) return starting;
    setBgmLoading(true);
    starting = startWithin(START_LIMIT_MS)
      .then(
        () => {
          bgmOn = true;
          setBgmButton(true);
        },
        (e) => {
          bgmOn = false;
          setBgmButton(false);
          failToast(e);
        },
      )
      .finally(() => {
        starting = null;
        setBgmLoading(false);
        setBgmButton(bgmOn);
      });
    return starting;
  }
  if (!bgmOn) return Promise.resolve();
  player.stop();
  bgmOn = false;
  bgmDragging = false;
  setBgmButton(false);
  paint(0, player.getLoopDuration());
  return Promise.resolve();
}

function seekFraction(e) {
  const r = els.seek.getBoundingClientRect();
  if (!(r.width > 0)) return 0;
  return Math.min(1, Math.max(0, (e.clientX - r.left) / r.width));
}

function applyLabels() {
  const ui = deps?.getPack()?.ui;
  if (!ui || !els) return;
  if (els.btn && ui.bgmTitle) els.btn.title = ui.bgmTitle;
  if (els.seek && ui.bgmSeek) els.seek.title = ui.bgmSeek;
}

// deps: { toast(message, ok), getPack(), onLangChange(fn), getLang() }.
// Returns the page's player.
export function initBgm(d) {
  deps = d;
  player = new LoopPlayer(BGM_URL);
  bgmOn = false;
  bgmDragging = false;
  starting = null;
  els = {
    btn: document.getElementById('bgm-toggle'),
    seek: document.getElementById('bgm-seek'),
    fill: document.getElementById('bgm-seek-fill'),
    time: document.getElementById('bgm-time'),
  };
  setBgmButton(false);
  applyLabels();
  deps.onLangChange?.(applyLabels);

  els.btn?.addEventListener('click', () => setBgm(!bgmOn));

  const seek = els.seek;
  if (seek) {
    seek.addEventListener('pointerdown', (e) => {
      if (!bgmOn) return;
      bgmDragging = true;
      try {
        seek.setPointerCapture(e.pointerId);
      } catch {}
      const d = player.getLoopDuration();
      paint(seekFraction(e) * d, d);
    });
    seek.addEventListener('pointermove', (e) => {
      if (!bgmDragging) return;
      const d = player.getLoopDuration();
      paint(seekFraction(e) * d, d);
    });
    seek.addEventListener('pointerup', (e) => {
      if (!bgmDragging) return;
      bgmDragging = false;
      player.seek(seekFraction(e) * player.getLoopDuration());
    });
    seek.addEventListener('pointercancel', () => {
      bgmDragging = false;
    });
  }

  setInterval(() => {
    if (bgmOn && !bgmDragging) paint(player.getPosition(), player.getLoopDuration());
  }, PAINT_MS);

  return player;
}
