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

export function setText(node, text) {
  if (!node || lastText.get(node) === text) return;
  if (node.textContent !== text) node.textContent = text;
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

export function setClass(node, name, on) {
  if (node && node.classList.contains(name) !== on) node.classList.toggle(name, on);
}

// Indices (into `seq`) of one longest strictly increasing subsequence.
function longestIncreasing(seq) {
  const tails = [];
  const prev = new Array(seq.length);
  for (let i = 0; i < seq.length; i++) {
    let lo = 0;
    let hi = tails.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (seq[tails[mid]] < seq[i]) lo = mid + 1;
      else hi = mid;
    }
    prev[i] = lo > 0 ? tails[lo - 1] : -1;
    tails[lo] = i;
  }
  const out = new Set();
  for (let i = tails.length ? tails[tails.length - 1] : -1; i !== -1; i = prev[i]) out.add(i);
  return out;
}

// Moving a node out of the document and back restarts its CSS animations
// (where the engine has no state-keeping moveBefore), so `nodes` (all already children of `parent`) are put into the given order
// after `anchor` with as few moves as possible: the longest run that is
// already in order stays where it is and only the others move.
export function arrange(parent, nodes, anchor = null) {
  const pos = new Map();
  let i = 0;
  for (let c = anchor ? anchor.nextSibling : parent.firstChild; c; c = c.nextSibling) pos.set(c, i++);
  const seq = nodes.map((n) => pos.get(n) ?? -1);
  const keep = longestIncreasing(seq);
  const move = typeof parent.moveBefore === 'function' ? parent.moveBefore : parent.insertBefore;
  // A plain re-insert drops keyboard focus from the moved node; give it back.
  const focused = document.activeElement;
  let moved = 0;
  // Walk backwards so each node can be placed before its settled successor.
  let next = null;
  for (let k = nodes.length - 1; k >= 0; k--) {
    const node = nodes[k];
    if (!keep.has(k) || seq[k] === -1) {
      const ref = next ?? lastFollower(parent, anchor, nodes);
      if (node.nextSibling !== ref || node.parentNode !== parent) {
        try {
          move.call(parent, node, ref);
        } catch {
          parent.insertBefore(node, ref);
        }
        moved++;
      }
    }
    next = node;
  }
  if (moved && focused && focused !== document.activeElement && focused.isConnected) {
    focused.focus({ preventScroll: true });
  }
  return moved;
}

// The node the last of `nodes` should precede: whatever follows the managed
// nodes (nothing, normally).
function lastFollower(parent, anchor, nodes) {
  const managed = new Set(nodes);
  let ref = null;
  for (let c = parent.lastChild; c && c !== anchor && !managed.has(c); c = c.previousSibling) ref = c;
  return ref;
}
