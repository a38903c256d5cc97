// One toast element for the whole page, created on first use. A new message
// replaces the shown one and gets its own full display time.

export const TOAST_MS = 2600;

let node = null;
let timer = 0;

export function toast(message, ok = true) {
  if (!node) {
    node = document.createElement('div');
    node.id = 'toast';
    node.className = 'toast';
    node.setAttribute('role', 'status');
    node.setAttribute('aria-live', 'polite');
    document.body.append(node);
  }
  node.textContent = String(message ?? '');
  node.dataset.ok = ok ? '1' : '0';
  node.dataset.show = '1';
  clearTimeout(timer);
  timer = setTimeout(() => {
    node.dataset.show = '0';
  }, TOAST_MS);
}
