// The update button: hidden until a check reports a newer version, then kept
// until the page closes, opening the download page the back end named.

import { setText, setTitle } from './dom.js';

export const UPDATE_EVERY_MS = 30 * 60 * 1000;

// The address comes from a document fetched from the network and is handed
// to the desktop's opener, which would also run file: or custom-scheme
// handlers; only web pages are opened.
function webAddress(url) {
  if (typeof url !== 'string' || !url) return '';
  try {
    const { protocol } = new URL(url);
    return protocol === 'https:' || protocol === 'http:' ? url : '';
  } catch {
    return '';
  }
}

export function createUpdateButton({ button, invoke, L }) {
  let updateInfo = null;
  const ver = button.querySelector('#update-ver');

  function show() {
    const latest = String(updateInfo.latest ?? '');
    setText(ver, `v${latest}`);
    setTitle(button, L().ui.updateTitle(latest));
    button.hidden = false;
  }

  async function checkUpdate() {
    let answer;
    try {
      answer = await invoke('check_update');
    } catch {
      return;
    }
    if (!answer || typeof answer !== 'object' || answer.has_update !== true) return;
    updateInfo = answer;
    show();
  }

  button.addEventListener('click', () => {
    const url = webAddress(updateInfo?.url);
    if (url) invoke('open_external', { url }).catch(() => {});
  });

  return {
    checkUpdate,
    retitle() {
      if (updateInfo) show();
    },
  };
}
