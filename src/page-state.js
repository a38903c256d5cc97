// The page's state that more than one of its modules reads or changes; no
// module keeps any other state that another one touches.

export const page = {
  // 'office' (the village) or 'list'.
  viewMode: 'office',
  // The last list the back end sent, as it came.
  latest: [],
  // The sessions shown, in page order, and each one's place in it.
  ordered: [],
  places: new Map(),
  // The elements of the sessions near the view (and of the focused one), by
  // session id: a session far from the view has none.
  cards: new Map(),
  // Per element: its child nodes that updates write to (`refs`, null until
  // built), the session as of the last update, whether the children lag
  // behind it (`stale`), and the cell it was last placed in.
  parts: new WeakMap(),
  // The village's cells (see cells.js); null until measured for this view.
  cells: null,
  // The other machines, as the back end last listed them (see hosts.js), by
  // name; empty when the village shows this machine alone.
  hosts: new Map(),
};

// The elements the page is built around.
export const office = document.getElementById('office');
export const emptyBox = document.getElementById('empty');
