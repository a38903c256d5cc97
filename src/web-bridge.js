// The bridge's transport in a browser (served as bridge.js there): one
// WebSocket to the server, which reconnects by itself; the server sends the
// current state on every (re)connection. Loaded as a classic script after
// bridge-core.js and before the page's modules.
(() => {
  'use strict';

  const OUTBOX_LIMIT = 64;
  // While the server refuses this tab's cookie, how often to look whether
  // the browser has a good one again (the printed link opened in any tab).
  const REFUSED_RETRY_MS = 3000;

  let socket = null;
  let connected = false;
  // The server answers but no longer knows this tab (a new token).
  let refused = false;
  let retryMs = 250;
  const outbox = []; // calls made while the socket was not open
  const connectionWatchers = new Set();

  const core = window.__tinkerholtBridgeCore.createBridge({
    acks: true,
    send(text) {
      if (connected && socket) {
        socket.send(text);
        return true;
      }
      // Acks and resync requests mean nothing to the next connection.
      if (text.startsWith('{"type"')) return true;
      if (outbox.length >= OUTBOX_LIMIT) return false;
      outbox.push(text);
      return true;
    },
  });

  function setConnected(value, refusedNow = false) {
    if (connected === value && refused === refusedNow) return;
    connected = value;
    refused = refusedNow;
    for (const fn of [...connectionWatchers]) {
      try {
        fn(value, refused);
      } catch (err) {
        console.error('bridge: connection watcher failed', err);
      }
    }
  }

  // A socket that would not open says nothing about why: the page itself
  // is asked. 401: the server runs but refuses this tab's cookie.
  async function refusedByServer() {
    try {
      const res = await fetch('/', { method: 'HEAD', cache: 'no-store', credentials: 'same-origin', redirect: 'manual' });
      return res.status === 401;
    } catch {
      return false; // not reachable at all: try the socket again
    }
  }

  async function reconnectLater() {
    if (await refusedByServer()) {
      setConnected(false, true);
      setTimeout(reconnectLater, REFUSED_RETRY_MS);
      return;
    }
    setTimeout(connect, refused ? 0 : retryMs);
    retryMs = Math.min(retryMs * 2, 4000);
  }

  function connect() {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const ws = new WebSocket(`${scheme}//${location.host}/ws`);
    socket = ws;
    ws.onopen = () => {
      retryMs = 250;
      setConnected(true);
      for (const text of outbox.splice(0)) ws.send(text);
    };
    ws.onmessage = (m) => core.receive(m.data);
    ws.onclose = () => {
      if (socket !== ws) return;
      socket = null;
      setConnected(false, refused);
      core.disconnected();
      reconnectLater();
    };
  }

  // Web addresses open in a tab of this browser, not on the server's machine.
  function openHere(url) {
    if (typeof url === 'string' && /^https?:\/\//.test(url)) {
      window.open(url, '_blank', 'noopener,noreferrer');
    }
    return Promise.resolve(null);
  }

  function invoke(cmd, args = {}) {
    if (cmd === 'open_external') return openHere(args && args.url);
    return core.invoke(cmd, args);
  }

  // For the browser-only parts of the page: whether the server is reachable
  // now and whether it refuses this tab, and a call on every change.
  function watchConnection(fn) {
    connectionWatchers.add(fn);
    fn(connected, refused);
    return () => connectionWatchers.delete(fn);
  }

  Object.defineProperty(window, 'bridge', {
    value: Object.freeze({ invoke, listen: core.listen }),
    enumerable: true,
  });
  Object.defineProperty(window, '__tinkerholtBrowser', {
    value: Object.freeze({ watchConnection }),
  });

  connect();

  // The bell, the title count and the connection note.
  const extra = document.createElement('script');
  extra.type = 'module';
  extra.src = 'browser-mode.js';
  document.head.appendChild(extra);
})();
