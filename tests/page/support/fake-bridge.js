// Test stand-in for the shell's bridge. Records every invoke and lets the
// test push events and choose answers:
//   window.__bridge.calls            -> [{cmd, args}]
//   window.__bridge.answers[cmd]      = value | {reject: value} | (args) => value
//   window.__bridge.emit(event, payload)
(() => {
  const listeners = new Map();
  const state = { calls: [], answers: {}, listeners };
  state.emit = (event, payload) => {
    for (const h of listeners.get(event) ?? []) h({ event, payload });
  };
  window.__bridge = state;
  window.bridge = {
    invoke(cmd, args = {}) {
      state.calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      let a = state.answers[cmd];
      if (typeof a === 'function') a = a(args);
      if (a && typeof a === 'object' && 'reject' in a) return Promise.reject(a.reject);
      return Promise.resolve(a === undefined ? null : a);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(handler);
      return Promise.resolve(() => {});
    },
  };
})();
