// The village page's start-up: wires the back end's events, the header's
// controls and the page's parts together.

import { L, getLang, setLang, onLangChange, applyStatic } from './i18n.js';
import { initBgm } from './bgm.js';
import { toast } from './toast.js';
import { createUsageBar } from './usage-bar.js';
import { createUpdateButton, UPDATE_EVERY_MS } from './update-button.js';
import { invoke, listen } from './backend.js';
import { page, office } from './page-state.js';
import { relabelBuilt } from './cards.js';
import { probe, queueShowNear, relayout } from './cells.js';
import { initKeyboard } from './keyboard.js';
import { purgeStale } from './actions.js';
import { render, switchView, tick } from './village.js';
import { initHosts, paintHosts } from './hosts.js';
import { initAgents } from './agents.js';
import { initMotion, timesDue } from './motion-mode.js';

applyStatic();
invoke('set_lang', { lang: getLang() }).catch(() => {});

const usageBar = createUsageBar({ root: document.getElementById('usagebar'), invoke, L });
const updateButton = createUpdateButton({ button: document.getElementById('update-btn'), invoke, L });

listen('fleet-update', (e) => {
  const payload = e ? e.payload : undefined;
  const start = performance.now();
  if (payload != null && payload === page.latest) {
    if (timesDue()) tick();
  } else {
    if (payload == null) page.latest = [];
    else if (Array.isArray(payload)) page.latest = payload;
    else return; // not a list: keep what is shown
    render(page.latest);
  }
  // Seen by profilers and performance observers (the benchmarks); not kept
  // in the page's own timeline, which would grow by one a second.
  performance.measure('fleet-update', { start });
  performance.clearMeasures('fleet-update');
});
listen('usage-update', (e) => usageBar.renderUsage(e ? e.payload : undefined));
// What the back end did for the user away from the page (a notification's
// action), told as a click's answer is.
listen('toast', (e) => {
  const p = e ? e.payload : undefined;
  if (p && typeof p.text === 'string') toast(p.text, p.ok === true);
});
// A hook turned away because too many prompts waited: its terminal asks alone.
listen('answers-busy', (e) => {
  const n = e?.payload?.waiting;
  if (Number.isInteger(n) && n > 0) toast(L().answer.busy(n), false);
});
initHosts({ listen, onChange: () => render(page.latest, true) });
initAgents({ onChange: () => render(page.latest, true) });

document.getElementById('view-switch').addEventListener('click', (e) => {
  const btn = e.target.closest('[data-view]');
  if (btn) switchView(btn.dataset.view);
});
document.getElementById('lang-switch').addEventListener('click', (e) => {
  const btn = e.target.closest('[data-lang]');
  if (btn) setLang(btn.dataset.lang);
});
document.getElementById('show-dormant').addEventListener('change', () => render(page.latest));
const refreshBtn = document.getElementById('refresh-btn');
refreshBtn.addEventListener('click', () => purgeStale(refreshBtn));
office.addEventListener('scroll', queueShowNear, { passive: true });
new ResizeObserver(relayout).observe(office);
new ResizeObserver(relayout).observe(probe);
initKeyboard();
// A look finds the times as they are now.
initMotion({ invoke, listen, onLook: () => page.ordered.length && tick() });

onLangChange((code) => {
  applyStatic();
  paintHosts();
  relabelBuilt();
  // The cells follow the words: the probe is rebuilt in the new language.
  relayout();
  render(page.latest, true);
  usageBar.repaint();
  updateButton.retitle();
  invoke('set_lang', { lang: code }).catch(() => {});
});

try {
  initBgm({ toast, getPack: () => L(), onLangChange, getLang });
} catch (err) {
  // Without music the village still works.
  console.error(err);
}

function onLoaded() {
  invoke('refresh').catch(() => {});
  updateButton.checkUpdate();
  setInterval(() => updateButton.checkUpdate(), UPDATE_EVERY_MS);
}
if (document.readyState === 'complete') onLoaded();
else window.addEventListener('load', onLoaded, { once: true });
