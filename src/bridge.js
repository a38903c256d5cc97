// The bridge's transport in the desktop window: messages to the back end go
// through WebKit's message handler, and the shell hands its messages to
// `window.__tinkerholtShell.receive`. Loaded as a classic script after
// bridge-core.js and before the page's modules.
(() => {
  'use strict';

  const channel = window.webkit && window.webkit.messageHandlers
    ? window.webkit.messageHandlers.tinkerholt
    : null;

  const core = window.__tinkerholtBridgeCore.createBridge({
    send(text) {
      if (!channel) throw new Error('no back end');
      channel.postMessage(text);
      return true;
    },
  });

  Object.defineProperty(window, '__tinkerholtShell', {
    value: Object.freeze({ receive: core.receive }),
  });
  Object.defineProperty(window, 'bridge', {
    value: Object.freeze({ invoke: core.invoke, listen: core.listen }),
    enumerable: true,
  });

  if (channel) channel.postMessage(JSON.stringify({ type: 'ready' }));
})();
