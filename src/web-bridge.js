// The page's way to the back end in a browser (served as bridge.js there):
// the same `bridge.invoke(cmd, args)` / `bridge.listen(event, handler)` as the
// desktop window, carried over one WebSocket to the server. The socket
// reconnects by itself; the server sends the current state on every
// (re)connection. Loaded as a classic script before the page's modules.
(() => {
  "use strict";

  const pending = new Map(); // call id -> {resolve, reject}
  const listeners = new Map(); // event name -> Set of handlers
  const early = new Map();
  const EARLY_LIMIT = 64;
  const MESSAGE_LIMIT = 1 << 20;
  const OUTBOX_LIMIT = 64;
  let nextId = Date.now() * 1000;

  let socket = null;
  let connected = false;
  let retryMs = 250;
  const outbox = []; // calls made while the socket was not open
  const connectionWatchers = new Set();

  function setConnected(value) {
    if (connected === value) return;
    connected = value;
    for (const fn of [...connectionWatchers]) {
      try {
        fn(value);
      } catch (err) {
        console.error("bridge: connection watcher failed", err);
      }
    }
  }

  function deliver(handler, event, payload) {
    try {
      handler({ event, payload });
    } catch (err) {
      console.error(`bridge: listener for ${event} failed`, err);
    }
  }

  function onEvent(event, payload) {
    const set = listeners.get(event);
    if (set && set.size) {
      [...set].forEach((handler) => deliver(handler, event, payload));
      return;
    }
    let queued = early.get(event);
    if (!queued) early.set(event, (queued = []));
    queued.push(payload);
    if (queued.length > EARLY_LIMIT) queued.shift();
  }

  function settle(id, ok, value) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    (ok ? call.resolve : call.reject)(value);
  }

  function connect() {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const ws = new WebSocket(`${scheme}//${location.host}/ws`);
    socket = ws;
    ws.onopen = () => {
      retryMs = 250;
      setConnected(true);
      for (const text of outbox.splice(0)) ws.send(text);
    };
    ws.onmessage = (m) => {
      let msg;
      try {
        msg = JSON.parse(m.data);
      } catch {
        return;
      }
      if (msg.t === "event") {
        onEvent(msg.event, msg.payload);
        // Handled: the server may send the next one.
        ws.send('{"type":"ack"}');
      } else if (msg.t === "reply") {
        settle(msg.id, msg.ok, msg.value);
      }
    };
    ws.onclose = () => {
      if (socket !== ws) return;
      socket = null;
      setConnected(false);
      // Calls in flight died with the socket.
      for (const [id] of [...pending]) settle(id, false, "bridge: disconnected");
      setTimeout(connect, retryMs);
      retryMs = Math.min(retryMs * 2, 4000);
    };
  }

  // Web addresses open in a tab of this browser, not on the server's machine.
  function openHere(url) {
    if (typeof url === "string" && /^https?:\/\//.test(url)) {
      window.open(url, "_blank", "noopener,noreferrer");
    }
    return Promise.resolve(null);
  }

  function invoke(cmd, args = {}) {
    if (cmd === "open_external") return openHere(args && args.url);
    const id = nextId++;
    return new Promise((resolve, reject) => {
      let text;
      try {
        text = JSON.stringify({ id, cmd: String(cmd), args: args ?? {} });
      } catch (err) {
        reject(`bridge: cannot send ${cmd}: ${err}`);
        return;
      }
      if (new TextEncoder().encode(text).length > MESSAGE_LIMIT) {
        reject(`bridge: ${cmd}: arguments too large`);
        return;
      }
      pending.set(id, { resolve, reject });
      if (connected && socket) {
        socket.send(text);
      } else if (outbox.length < OUTBOX_LIMIT) {
        outbox.push(text);
      } else {
        pending.delete(id);
        reject("bridge: disconnected");
      }
    });
  }

  function listen(event, handler) {
    if (typeof handler !== "function") throw new TypeError("bridge.listen needs a function");
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(handler);
    const queued = early.get(event);
    if (queued) {
      early.delete(event);
      setTimeout(() => queued.forEach((payload) => deliver(handler, event, payload)), 0);
    }
    return () => set.delete(handler);
  }

  // For the browser-only parts of the page: whether the server is reachable
  // now, and a call on every change.
  function watchConnection(fn) {
    connectionWatchers.add(fn);
    fn(connected);
    return () => connectionWatchers.delete(fn);
  }

  Object.defineProperty(window, "bridge", {
    value: Object.freeze({ invoke, listen }),
    enumerable: true,
  });
  Object.defineProperty(window, "__tinkerholtBrowser", {
    value: Object.freeze({ watchConnection }),
  });

  connect();

  // The bell, the title count and the connection note.
  const extra = document.createElement("script");
  extra.type = "module";
  extra.src = "browser-mode.js";
  document.head.appendChild(extra);
})();
