// Renders the loop seam through Chromium's own audio engine and decoder:
// two passes of the shipped track, shaped by the page player's envelopes,
// mixed offline, then compared with the body of the track.
//
//   node tools/bgm/seam_check.mjs
//
// Prints the decoded length, the largest sample-to-sample step across the
// seam against the body's, and the short-window loudness through the seam.
import { startServer, launchBrowser } from '../../tests/page/support/harness.mjs';

const PAGE = '/seam-check.html';
const HTML = `<!doctype html><meta charset="utf-8"><script type="module">
import { LoopPlayer, BGM_URL } from './bgm.js';
const RATE = 48000;

async function render(track, passes, seconds) {
  const ctx = new OfflineAudioContext(2, Math.round(seconds * RATE), RATE);
  const p = new LoopPlayer(BGM_URL);
  p.ctx = ctx;
  p.buffer = track;
  p.master = ctx.createGain();
  p.master.connect(ctx.destination);
  for (const [t, offset, fadeIn] of passes) p._spawn(t, offset, fadeIn);
  const out = await ctx.startRendering();
  return [out.getChannelData(0), out.getChannelData(1)];
}

function stats(chs, from, to) {
  let jump = 0;
  const a = Math.round(from * RATE), b = Math.round(to * RATE);
  for (const c of chs) for (let i = a + 1; i < b; i++) jump = Math.max(jump, Math.abs(c[i] - c[i - 1]));
  const win = RATE / 20, rms = [];
  for (let i = a; i + win <= b; i += win) {
    let s = 0;
    for (const c of chs) for (let j = i; j < i + win; j++) s += c[j] * c[j];
    rms.push(Math.sqrt(s / (2 * win)));
  }
  return { jump, rms };
}

window.check = async () => {
  const data = await (await fetch(BGM_URL)).arrayBuffer();
  const probe = new OfflineAudioContext(2, RATE, RATE);
  const track = await probe.decodeAudioData(data);
  const p = new LoopPlayer(BGM_URL);
  p.buffer = track;
  const xf = p._xf(), period = p.getLoopDuration();
  // Pass n joins 2 s before its fade-out; pass n+1 starts where the fade-out does.
  const seam = await render(track, [[0, period - 2, 0.01], [2, 0, xf]], 6);
  // The same stretch of time taken from the middle of one pass.
  const body = await render(track, [[0, 40, 0.01]], 60);
  const s = stats(seam, 1.9, 2 + xf + 0.1);
  const b = stats(body, 0.1, 60);
  // How closely the decoded tail repeats the decoded head.
  let diff = 0;
  const n = Math.round(xf * RATE), off = Math.round(period * RATE);
  for (let c = 0; c < 2; c++) {
    const x = track.getChannelData(c);
    for (let i = 0; i < n; i++) diff = Math.max(diff, Math.abs(x[off + i] - x[i]));
  }
  const db = (v) => (20 * Math.log10(v + 1e-12)).toFixed(1);
  const sorted = [...b.rms].sort((u, v) => u - v);
  return {
    decodedSeconds: track.duration.toFixed(4),
    sampleRate: track.sampleRate,
    channels: track.numberOfChannels,
    crossfade: xf, period: period.toFixed(4),
    maxJumpSeam: s.jump.toFixed(5), maxJumpBody: b.jump.toFixed(5),
    rmsBodyMedianDb: db(sorted[sorted.length >> 1]), rmsBodyMinDb: db(sorted[0]),
    rmsSeamMinDb: db(Math.min(...s.rms)), rmsSeamMaxDb: db(Math.max(...s.rms)),
    tailVsHeadMaxDiff: diff.toFixed(5),
  };
};
window.ready = true;
</script>`;

const server = await startServer({ overrides: { [PAGE]: { status: 200, type: 'text/html', body: HTML } } });
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  await page.goto(server.url + PAGE.slice(1));
  await page.waitForFunction(() => window.ready === true);
  console.log(await page.evaluate(() => window.check()));
} finally {
  await browser.close();
  await server.close();
}
