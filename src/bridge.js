// The page's only way to the back end: `bridge.invoke(cmd, args)` returns a
// promise for the command's answer, `bridge.listen(event, handler)` calls the
// handler with `{event, payload}` for every such event and returns a function
// that stops listening. A payload, or an element of a list, that the shell
// sends unchanged arrives as the very same value as before. Loaded as a classic script before the page's modules.
(() => {
  "use strict";

  const channel = window.webkit && window.webkit.messageHandlers
    ? window.webkit.messageHandlers.tinkerholt
    : null;

  const pending = new Map(); // call id -> {resolve, reject}
  const listeners = new Map(); // event name -> Set of handlers
  // Events that arrive before anyone listens to them are kept (a bounded
  // number per event) and handed to the first listener.
  const early = new Map();
  // The last payload of each event, for the shell to name again unchanged.
  const last = new Map();
  const EARLY_LIMIT = 64;
  // The back end drops larger messages unanswered; refuse them here so the
  // caller's promise still settles.
  const MESSAGE_LIMIT = 1 << 20;
  // Numbered from the load time, so a reply that was meant for the page
  // before a reload can never settle one of this page's calls.
  let nextId = Date.now() * 1000;

  function byteLength(text) {
    // UTF-16 length times three bounds the UTF-8 length; encode only when close.
    return text.length * 3 <= MESSAGE_LIMIT ? text.length : new TextEncoder().encode(text).length;
  }

  function post(message) {
    channel.postMessage(JSON.stringify(message));
  }

  function invoke(cmd, args = {}) {
    if (!channel) return Promise.reject("bridge: no back end");
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      try {
        const text = JSON.stringify({ id, cmd: String(cmd), args: args ?? {} });
        if (byteLength(text) > MESSAGE_LIMIT) {
          pending.delete(id);
          reject(`bridge: ${cmd}: arguments too large`);
          return;
        }
        channel.postMessage(text);
      } catch (err) {
        pending.delete(id);
        reject(`bridge: cannot send ${cmd}: ${err}`);
      }
    });
  }

  function deliver(handler, event, payload) {
    try {
      handler({ event, payload });
    } catch (err) {
      console.error(`bridge: listener for ${event} failed`, err);
    }
  }

  function listen(event, handler) {
    if (typeof handler !== "function") throw new TypeError("bridge.listen needs a function");
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(handler);
    const queued = early.get(event);
    if (queued) {
      early.delete(event);
      // After the caller's own set-up has finished, in arrival order.
      setTimeout(() => queued.forEach((payload) => deliver(handler, event, payload)), 0);
    }
    return () => set.delete(handler);
  }

  // Called by the shell.
  const fromShell = {
    reply(id, ok, value) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      (ok ? call.resolve : call.reject)(value);
    },
    event(event, payload) {
      last.set(event, payload);
      const set = listeners.get(event);
      if (set && set.size) {
        [...set].forEach((handler) => deliver(handler, event, payload));
        return;
      }
      let queued = early.get(event);
      if (!queued) early.set(event, (queued = []));
      queued.push(payload);
      if (queued.length > EARLY_LIMIT) queued.shift();
    },
    // The same payload as last time, delivered as the same value.
    again(event) {
      if (last.has(event)) fromShell.event(event, last.get(event));
    },
    // A list in which each element is either new or the index of an
    // unchanged one in the last payload, which is then the very same value.
    patch(event, refs) {
      const prev = last.get(event);
      if (!Array.isArray(prev) || !Array.isArray(refs)) return;
      fromShell.event(event, refs.map((x) => (typeof x === "number" ? prev[x] : x)));
    },
  };

  Object.defineProperty(window, "__tinkerholtShell", { value: Object.freeze(fromShell) });
  Object.defineProperty(window, "bridge", {
    value: Object.freeze({ invoke, listen }),
    enumerable: true,
  });

  if (channel) post({ type: "ready" });
})();
