// A list with one item per record, in the records' order, kept in step with the records by
// touching only what changed: long lists (thousands of knowledge folders) are redrawn often.
//
// `make()` gives an item's bare structure, `fill(item, record)` sets everything the item shows
// of its record, `fields(record)` lists what it shows. An item whose record shows the same
// fields (`sameFields`) as when it was filled is kept as it is, one whose fields changed is filled again in
// place, a new record's item is made and filled; the items are put in the records' order and
// the rest of the list goes. The list ends equal to one made afresh. Records are told apart by
// their `id`; a second record of the same id gets an item of its own.
// Whether two lists of what a record shows are the same, member by member (objects by identity):
// the one test of whether a drawn row must be drawn again.
export function sameFields(a, b) {
  return a.length === b.length && a.every((value, i) => value === b[i]);
}

export function keyedRows(list, { make, fill, fields }) {
  let drawn = new Map();
  return (records) => {
    const next = new Map();
    const items = records.map((record) => {
      const shown = fields(record);
      const repeated = next.has(record.id);
      const known = repeated ? undefined : drawn.get(record.id);
      const item = known?.item ?? make();
      if (known === undefined || !sameFields(known.shown, shown)) fill(item, record);
      if (!repeated) next.set(record.id, { shown, item });
      return item;
    });
    drawn = next;
    // What goes is taken out first, so the items that stay in their order are never moved (a
    // move would take the focus from a button and cost a removal and an insertion).
    const kept = new Set(items);
    for (let node = list.firstElementChild; node !== null;) {
      const rest = node.nextElementSibling;
      if (!kept.has(node)) node.remove();
      node = rest;
    }
    let at = list.firstElementChild;
    for (const item of items) {
      if (at === item) at = at.nextElementSibling;
      else list.insertBefore(item, at);
    }
  };
}

// A maker of copies of the structure `shape()` gives, made once at the first copy.
export function copier(shape) {
  let model = null;
  return () => (model ??= shape()).cloneNode(true);
}

// Rows drawn beyond the visible ones on each side, and rows drawn while the viewport's geometry
// is not known yet (before its first layout, or while it is hidden).
const ROWS_BEYOND_VIEW = 10;
const ROWS_UNMEASURED = 60;

// A keyed list (as above) of rows of one height that draws only the rows in view in `viewport`
// (the list itself or the element that scrolls it) and a few beyond: a list of thousands of
// records costs what a screenful costs. The first drawn row's top margin and the last one's bottom
// margin stand for the rows not drawn, so the list's height, its scrolling and the place of every
// drawn row are those of a list of every row (a list in block layout must keep its rows' margins
// inside: a flow root).
// The geometry is read in a frame after each draw, at each scroll and at each resize of the
// viewport, and the drawn rows follow it. Returns the draw function, given the records.
export function windowedRows(list, viewport, options) {
  const drawRows = keyedRows(list, options);
  const view = list.ownerDocument.defaultView;
  let records = [];
  // { pitch, top, height }: the distance between two rows' tops, the top of the first record's
  // row below the viewport's visible top, and the visible height; null until measured.
  let geometry = null;
  // The rows drawn, and the pitch their margins were given.
  let drawn = { from: 0, to: 0, pitch: 0 };
  let frameAsked = false;
  let spaced = [];

  function wantedRange() {
    if (geometry === null) return { from: 0, to: Math.min(records.length, ROWS_UNMEASURED) };
    const { pitch, top, height } = geometry;
    const to = Math.min(records.length, Math.max(0, Math.ceil((height - top) / pitch)) + ROWS_BEYOND_VIEW);
    const from = Math.min(to, Math.max(0, Math.floor(-top / pitch) - ROWS_BEYOND_VIEW));
    return { from, to };
  }

  function draw() {
    const { from, to } = wantedRange();
    drawRows(records.slice(from, to));
    for (const row of spaced) row.style.margin = '';
    const pitch = geometry?.pitch ?? 0;
    const rows = list.children;
    spaced = [];
    if (from > 0 && rows.length > 0) {
      rows[0].style.marginTop = `${from * pitch}px`;
      spaced.push(rows[0]);
    }
    if (to < records.length && pitch > 0 && rows.length > 0) {
      rows[rows.length - 1].style.marginBottom = `${(records.length - to) * pitch}px`;
      spaced.push(rows[rows.length - 1]);
    }
    drawn = { from, to, pitch };
    askFrame();
  }

  // Reads where the drawn rows are; a viewport without a size (hidden) keeps the last geometry.
  function measure() {
    const rows = list.children;
    if (viewport.clientHeight === 0 || rows.length < 2 || drawn.to - drawn.from !== rows.length) return;
    const first = rows[0].getBoundingClientRect().top;
    const pitch = (rows[rows.length - 1].getBoundingClientRect().top - first) / (rows.length - 1);
    if (!(pitch > 0)) return;
    const top = first - viewport.getBoundingClientRect().top - viewport.clientTop - drawn.from * drawn.pitch;
    geometry = { pitch, top, height: viewport.clientHeight };
  }

  function follow() {
    measure();
    const { from, to } = wantedRange();
    if (from !== drawn.from || to !== drawn.to) draw();
  }

  function askFrame() {
    if (frameAsked || typeof view?.requestAnimationFrame !== 'function') return;
    frameAsked = true;
    view.requestAnimationFrame(() => {
      frameAsked = false;
      follow();
    });
  }

  viewport.addEventListener('scroll', follow, { passive: true });
  if (typeof view?.ResizeObserver === 'function') new view.ResizeObserver(() => follow()).observe(viewport);

  return (next) => {
    records = next;
    draw();
  };
}
