// Stand-in for the shell's bridge when the page is shown without the back
// end (screenshots, benchmarks). It answers every command and, on refresh,
// publishes the fleet and usage held in window.__demo (set before load).
(() => {
  const listeners = new Map();
  const demo = window.__demo ?? {};
  const emit = (event, payload) => {
    for (const h of listeners.get(event) ?? []) h({ event, payload });
  };
  window.__demoEmit = emit;
  window.bridge = {
    invoke(cmd) {
      switch (cmd) {
        case 'refresh':
          setTimeout(() => {
            emit('fleet-update', demo.fleet ?? []);
            if (demo.usage) emit('usage-update', demo.usage);
          }, 0);
          return Promise.resolve(null);
        case 'check_update':
          return Promise.resolve(
            demo.update ?? { has_update: false, current: '0.1.15', latest: '', url: '' },
          );
        case 'focus_session':
          return Promise.resolve('Focused');
        default:
          return Promise.resolve(null);
      }
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(handler);
      return Promise.resolve(() => {});
    },
  };
})();
