// The parts of the page that exist only in a browser: the waiting count in
// the tab's title, the bell that turns on the browser's notifications, and
// the status bar's note while the server cannot be reached. Loaded by the
// browser's bridge; the desktop window never loads it.
import { L, onLangChange } from './i18n.js';

const TITLE = 'Tinkerholt';
const SEEN_KEY = 'tinkerholt-notified';
const SEEN_LIMIT = 64;

const state = { waiting: 0, connected: true, refused: false };

// The title: how many wait, or, without the server, that it is not current.
export function titleFor(count, connected = true) {
  if (!connected) return L().ui.titleOffline(TITLE);
  return count > 0 ? `(${count}) ${TITLE}` : TITLE;
}

// The page's own code sets the title and the status text on every language
// change; these keep putting the browser's versions back.
function applyTitle() {
  const want = titleFor(state.waiting, state.connected);
  if (document.title !== want) document.title = want;
}

function applyStatus() {
  const conn = document.getElementById('conn');
  if (!conn) return;
  const P = L().ui;
  let want = P.status;
  if (!state.connected) want = state.refused ? P.refused : P.disconnected;
  if (conn.textContent !== want) conn.textContent = want;
  conn.classList.toggle('disconnected', !state.connected);
  conn.style.color = state.connected ? '' : '#e0a040';
  // Cards and counts stay as they were last heard of, marked as such.
  document.documentElement.classList.toggle('offline', !state.connected);
}

function watch(node, apply) {
  if (!node) return;
  new MutationObserver(apply).observe(node, { childList: true, characterData: true, subtree: true });
}

// Shows a notification at most once per browser, however many tabs are
// open. Tabs get it at about the same time: the first to take the
// notification's own lock shows it and keeps the lock a while, so the others
// find it taken. The ids kept in storage cover a tab that gets it later (one
// that reconnects), when the lock has long been let go.
const HOLD_MS = 10 * 60 * 1000;

function alreadySeen(id) {
  let seen = [];
  try {
    seen = JSON.parse(localStorage.getItem(SEEN_KEY) || '[]');
  } catch {
    seen = [];
  }
  if (!Array.isArray(seen)) seen = [];
  if (seen.includes(id)) return true;
  seen.push(id);
  try {
    localStorage.setItem(SEEN_KEY, JSON.stringify(seen.slice(-SEEN_LIMIT)));
  } catch {
    // Without storage the tag below still folds repeats into one.
  }
  return false;
}

function show(note) {
  if (!('Notification' in window) || Notification.permission !== 'granted') return;
  const id = String(note.id);
  const present = () => {
    if (alreadySeen(id)) return;
    try {
      new Notification(String(note.title), { body: String(note.body), tag: id });
    } catch (err) {
      console.error('notification failed', err);
    }
  };
  if (!navigator.locks) {
    present();
    return;
  }
  navigator.locks
    .request(`tinkerholt-notify-${id}`, { ifAvailable: true }, (lock) => {
      if (!lock) return undefined;
      present();
      return new Promise((resolve) => setTimeout(resolve, HOLD_MS));
    })
    .catch(() => {});
}

function bellText(button) {
  const P = L().ui;
  const perm = 'Notification' in window ? Notification.permission : 'unsupported';
  button.textContent = perm === 'granted' ? '🔔' : '🔕';
  button.title = perm === 'granted' ? P.bellOn : perm === 'default' ? P.bellAsk : P.bellOff;
  button.setAttribute('aria-pressed', String(perm === 'granted'));
}

function addBell() {
  const button = document.createElement('button');
  button.type = 'button';
  button.id = 'bell-btn';
  button.className = 'refresh-btn bell-btn';
  bellText(button);
  button.addEventListener('click', async () => {
    if ('Notification' in window && Notification.permission === 'default') {
      try {
        await Notification.requestPermission();
      } catch {
        // An old browser without the promise form: nothing more to ask.
      }
    }
    bellText(button);
  });
  const anchor = document.getElementById('refresh-btn');
  if (anchor && anchor.parentNode) anchor.parentNode.insertBefore(button, anchor);
  else document.querySelector('.topbar')?.appendChild(button);
  onLangChange(() => bellText(button));
}

function start() {
  document.documentElement.classList.add('browser-mode');
  addBell();
  watch(document.querySelector('title'), applyTitle);
  watch(document.getElementById('conn'), applyStatus);
  onLangChange(() => setTimeout(() => (applyTitle(), applyStatus()), 0));
  window.bridge.listen('waiting-count', (e) => {
    state.waiting = Number(e.payload && e.payload.count) || 0;
    applyTitle();
  });
  window.bridge.listen('notification', (e) => e.payload && show(e.payload));
  window.__tinkerholtBrowser?.watchConnection((connected, refused) => {
    state.connected = connected;
    state.refused = Boolean(refused);
    applyStatus();
    applyTitle();
  });
  applyTitle();
  applyStatus();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
