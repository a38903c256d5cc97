// The page's only way to the back end, whatever carries it there:
// `bridge.invoke(cmd, args)` returns a promise for the command's answer,
// `bridge.listen(event, handler)` calls the handler with `{event, payload}` for
// every such event and returns a function that stops listening. A payload, or
// an element of a list, that the back end sends unchanged arrives as the very
// same value as before.
//
// A transport (bridge.js in the window, web-bridge.js in a browser) carries
// the messages: it calls `createBridge` with `send(text)`, which returns false
// when the message could not be taken, and hands every message from the back
// end to `receive(text)`. Loaded as a classic script before the transport.
(() => {
  'use strict';

  // Events that arrive before anyone listens to them are kept (a bounded
  // number per event) and handed to the first listener.
  const EARLY_LIMIT = 64;
  // The back end drops larger messages unanswered; refuse them here so the
  // caller's promise still settles.
  const MESSAGE_LIMIT = 1 << 20;

  function byteLength(text) {
    // UTF-16 length times three bounds the UTF-8 length; encode only when close.
    return text.length * 3 <= MESSAGE_LIMIT ? text.length : new TextEncoder().encode(text).length;
  }

  // The list a patch describes: an element is new, or the index of one in
  // `prev` (then the very same value), and a negative -n after an index
  // stands for the n elements that follow that one in `prev`.
  function applyPatch(prev, refs) {
    const list = [];
    let at = -1;
    for (const x of refs) {
      if (typeof x !== 'number') {
        list.push(x);
      } else if (x >= 0) {
        at = x;
        list.push(prev[x]);
      } else {
        for (let n = -x; n > 0; --n) list.push(prev[++at]);
      }
    }
    return list;
  }

  function deliver(handler, event, payload) {
    try {
      handler({ event, payload });
    } catch (err) {
      console.error(`bridge: listener for ${event} failed`, err);
    }
  }

  // `acks`: the transport wants every event message acknowledged once it is
  // handled (a browser's server sends the next one only then).
  function createBridge({ send, acks = false }) {
    const pending = new Map(); // call id -> {resolve, reject}
    const listeners = new Map(); // event name -> Set of handlers
    const early = new Map();
    // The last payload of each event with its number: what a repeat names and
    // a patch builds on.
    const last = new Map();
    // Numbered from the load time, so a reply that was meant for the page
    // before a reload can never settle one of this page's calls.
    let nextId = Date.now() * 1000;

    function dispatch(event, payload) {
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

    // The back end sent a repeat or a patch of a payload this page does not
    // have (never, unless a message was lost): it sends the whole one again.
    function resync(event) {
      last.delete(event);
      send(JSON.stringify({ type: 'resync', text: String(event) }));
    }

    function onEvent(msg) {
      const { event, seq } = msg;
      if (typeof event !== 'string') return;
      const had = last.get(event);
      if (msg.t === 'event') {
        last.set(event, { seq, payload: msg.payload });
        dispatch(event, msg.payload);
      } else if (msg.t === 'again') {
        if (had && had.seq === seq) dispatch(event, had.payload);
        else resync(event);
      } else if (msg.t === 'patch') {
        if (!had || had.seq !== msg.base || !Array.isArray(had.payload) || !Array.isArray(msg.refs)) {
          resync(event);
          return;
        }
        const list = applyPatch(had.payload, msg.refs);
        last.set(event, { seq, payload: list });
        dispatch(event, list);
      }
    }

    function receive(text) {
      let msg;
      try {
        msg = typeof text === 'string' ? JSON.parse(text) : text;
      } catch {
        return;
      }
      if (!msg || typeof msg !== 'object') return;
      if (msg.t === 'reply') {
        settle(msg.id, msg.ok === true, msg.value);
        return;
      }
      if (msg.t !== 'event' && msg.t !== 'again' && msg.t !== 'patch') return;
      onEvent(msg);
      // Handled: the back end may send the next one.
      if (acks) send('{"type":"ack"}');
    }

    // The way to the back end was lost: calls in flight died with it, and a
    // new way starts from nothing (the back end sends every state whole).
    function disconnected() {
      for (const [id] of [...pending]) settle(id, false, 'bridge: disconnected');
      last.clear();
    }

    function invoke(cmd, args = {}) {
      const id = nextId++;
      return new Promise((resolve, reject) => {
        let text;
        try {
          text = JSON.stringify({ id, cmd: String(cmd), args: args ?? {} });
        } catch (err) {
          reject(`bridge: cannot send ${cmd}: ${err}`);
          return;
        }
        if (byteLength(text) > MESSAGE_LIMIT) {
          reject(`bridge: ${cmd}: arguments too large`);
          return;
        }
        pending.set(id, { resolve, reject });
        let sent = false;
        try {
          sent = send(text) !== false;
        } catch (err) {
          pending.delete(id);
          reject(`bridge: cannot send ${cmd}: ${err}`);
          return;
        }
        if (!sent) {
          pending.delete(id);
          reject('bridge: disconnected');
        }
      });
    }

    function listen(event, handler) {
      if (typeof handler !== 'function') throw new TypeError('bridge.listen needs a function');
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

    return { invoke, listen, receive, disconnected };
  }

  Object.defineProperty(window, '__tinkerholtBridgeCore', {
    value: Object.freeze({ createBridge }),
  });
})();
