// Small DOM helpers. Every write checks the current value first: the fleet
// list arrives once a second, and an untouched node keeps its running
// animations and costs the engine no style work.

export function el(tag, className = '', text = '') {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text) node.textContent = text;
  return node;
}

// The last value each helper wrote, so an unchanged write costs a map
// lookup rather than reading the DOM back (a text read builds a new string
// every time). Nodes these helpers manage are written only through them
// once built; a node never written here is compared with the DOM itself.
const lastText = new WeakMap();
const lastTitle = new WeakMap();
const lastAttrs = new WeakMap();

// A node holding just one text node keeps it and has its data changed:
// setting textContent would put a new text node in every time.
export function setText(node, text) {
  if (!node || lastText.get(node) === text) return;
  const only = node.firstChild;
  if (only && only.nodeType === Node.TEXT_NODE && !only.nextSibling) {
    if (only.data !== text) only.data = text;
  } else if (node.textContent !== text) {
    node.textContent = text;
  }
  lastText.set(node, text);
}

export function setAttr(node, name, value) {
  if (!node) return;
  let attrs = lastAttrs.get(node);
  if (attrs?.get(name) === value) return;
  if (node.getAttribute(name) !== value) node.setAttribute(name, value);
  if (!attrs) lastAttrs.set(node, (attrs = new Map()));
  attrs.set(name, value);
}

export function setTitle(node, text) {
  if (!node || lastTitle.get(node) === text) return;
  if (node.title !== text) node.title = text;
  lastTitle.set(node, text);
}

// A select's options, [value, label] each, with `value` chosen.
export function fillSelect(select, options, value) {
  select.replaceChildren(
    ...options.map(([v, label]) => {
      const option = el('option', '', label);
      option.value = v;
      return option;
    }),
  );
  select.value = value;
}

export function setClass(node, name, on) {
  if (node && node.classList.contains(name) !== on) node.classList.toggle(name, on);
}
