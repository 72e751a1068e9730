// A list with one item per record, in the records' order, kept in step with the records by
// touching only what changed: long lists (thousands of knowledge folders) are redrawn often.
//
// `make()` gives an item's bare structure, `fill(item, record)` sets everything the item shows
// of its record, `fields(record)` lists what it shows. An item whose record shows the same
// fields (`sameFields`) as when it was filled is kept as it is, one whose fields changed is filled again in
// place, a new record's item is made and filled; the items are put in the records' order and
// the rest of the list goes. The list ends equal to one made afresh. Records are told apart by
// their `id`; a second record of the same id gets an item of its own. The draw returns the items,
// in order.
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
    return items;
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
// What the keyboard stops at inside a row.
const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex]';
const DOCUMENT_POSITION_FOLLOWING = 4;

const focusStops = (row) => (row ? [...row.querySelectorAll(FOCUSABLE)].filter((node) => node.tabIndex >= 0 && !node.disabled) : []);

// A keyed list (as above) of rows of one height that draws only the rows in view in `viewport`
// (the list itself or the element that scrolls it) and a few beyond: a list of thousands of
// records costs what a screenful costs. Each drawn row's top margin stands for the rows not drawn
// before it, and the last one's bottom margin for those after it, so the list's height, its
// scrolling and the place of every drawn row are those of a list of every row (a list in block
// layout must keep its rows' margins inside: a flow root).
// The geometry is read in a frame after each draw, at each scroll and at each resize of the
// viewport, and the drawn rows follow it. The range drawn always holds rows of the records, so a
// row of another height than the rest, which misleads a measure, never leaves the list empty: the
// next measure, from the rows drawn (one is enough), corrects it.
// The keyboard: the row holding the focus stays drawn wherever the list scrolls, and the focus
// moving into the list, or on from one row to the next, lands on the record that comes next in
// the records' order (the first one's first stop from before the list, the last one's last stop
// from after it), not on whichever row happens to be drawn next.
// Returns the draw function, given the records.
export function windowedRows(list, viewport, options) {
  const drawRows = keyedRows(list, options);
  const view = list.ownerDocument.defaultView;
  let records = [];
  // { pitch, top, height }: the distance between two rows' tops, the top of the first record's
  // row below the viewport's visible top, and the visible height; null until measured.
  let geometry = null;
  // The range drawn, the pitch its margins were given, and the records' indices of the items
  // drawn, in order (the range, and a row kept for the focus before or after it).
  let drawn = { from: 0, to: 0, pitch: 0, order: [], items: [], records: [] };
  let frameAsked = false;
  let spaced = [];

  function wantedRange() {
    const count = records.length;
    if (geometry === null) return { from: 0, to: Math.min(count, ROWS_UNMEASURED) };
    const { pitch, top, height } = geometry;
    const shown = Math.max(1, Math.ceil(height / pitch));
    // The rows in view, moved inside the records where the measure puts the view beyond them.
    const first = Math.min(Math.max(0, Math.floor(-top / pitch)), Math.max(0, count - shown));
    const end = Math.max(Math.min(count, Math.ceil((height - top) / pitch)), Math.min(count, first + shown));
    return { from: Math.max(0, first - ROWS_BEYOND_VIEW), to: Math.min(count, end + ROWS_BEYOND_VIEW) };
  }

  // The index of the record whose drawn row holds the focus, or -1.
  function focusedIndex() {
    const active = list.ownerDocument.activeElement;
    if (!active || active === list || !list.contains(active)) return -1;
    const at = drawn.items.findIndex((item) => item.contains(active));
    return at === -1 ? -1 : currentIndex(drawn.order[at], drawn.records[at]);
  }

  // Where a record drawn at `index` stands in the records now (they may have changed since).
  function currentIndex(index, record) {
    if (records[index] === record || (records[index] !== undefined && records[index].id === record.id)) return index;
    return records.findIndex((r) => r.id === record.id);
  }

  // Draws the wanted range, and the record at `keep` where it stands outside the range.
  function draw(keep = focusedIndex()) {
    const { from, to } = wantedRange();
    const order = [];
    if (keep !== -1 && keep < from) order.push(keep);
    for (let i = from; i < to; i += 1) order.push(i);
    if (keep >= to) order.push(keep);
    const shown = order.map((i) => records[i]);
    const items = drawRows(shown);
    for (const row of spaced) row.style.margin = '';
    spaced = [];
    const pitch = geometry?.pitch ?? 0;
    let next = 0;
    order.forEach((index, i) => {
      if (index > next) {
        items[i].style.marginTop = `${(index - next) * pitch}px`;
        spaced.push(items[i]);
      }
      next = index + 1;
    });
    if (next < records.length && pitch > 0 && items.length > 0) {
      items[items.length - 1].style.marginBottom = `${(records.length - next) * pitch}px`;
      spaced.push(items[items.length - 1]);
    }
    drawn = { from, to, pitch, order, items, records: shown };
    askFrame();
  }

  // Reads where the drawn rows of the range are; a viewport without a size (hidden) keeps the
  // last geometry, and a single row the last pitch (its own height before any).
  function measure() {
    const { from, to, order, items } = drawn;
    if (viewport.clientHeight === 0 || to === from || list.children.length !== items.length) return;
    const start = order.indexOf(from);
    const first = items[start].getBoundingClientRect();
    const rows = to - from;
    const pitch = rows > 1 ? (items[start + rows - 1].getBoundingClientRect().top - first.top) / (rows - 1) : (geometry?.pitch ?? first.height);
    if (!(pitch > 0)) return;
    const top = first.top - viewport.getBoundingClientRect().top - viewport.clientTop - from * drawn.pitch;
    geometry = { pitch, top, height: viewport.clientHeight };
  }

  function follow() {
    measure();
    const { from, to } = wantedRange();
    const keep = focusedIndex();
    if (from !== drawn.from || to !== drawn.to || (keep !== -1 && !drawn.order.includes(keep))) draw(keep);
  }

  function askFrame() {
    if (frameAsked || typeof view?.requestAnimationFrame !== 'function') return;
    frameAsked = true;
    view.requestAnimationFrame(() => {
      frameAsked = false;
      follow();
    });
  }

  // The keyboard brought the focus to a row's first stop going forwards (or its last going
  // backwards) from before it (after it) in the page: when that row is not the record next in
  // order, the focus goes on to the row of that record, drawn for it and scrolled into view by the
  // focus. A pointer's focus (not focus-visible) stays where it was put.
  function onFocusIn(event) {
    const came = event.relatedTarget;
    const at = drawn.items.findIndex((item) => item.contains(event.target));
    if (!came || at === -1 || records.length === 0 || !event.target.matches(':focus-visible')) return;
    const from = drawn.items.findIndex((item) => item.contains(came));
    if (from === at) return;
    const forward = from === -1 ? Boolean(came.compareDocumentPosition(list) & DOCUMENT_POSITION_FOLLOWING) : from < at;
    const stops = focusStops(drawn.items[at]);
    if (event.target !== (forward ? stops[0] : stops[stops.length - 1])) return;
    let wanted;
    if (from === -1) wanted = forward ? 0 : records.length - 1;
    else wanted = currentIndex(drawn.order[from], drawn.records[from]) + (forward ? 1 : -1);
    if (wanted < 0 || wanted >= records.length || wanted === currentIndex(drawn.order[at], drawn.records[at])) return;
    draw(wanted);
    const landing = focusStops(drawn.items[drawn.order.indexOf(wanted)]);
    (forward ? landing[0] : landing[landing.length - 1])?.focus();
  }

  viewport.addEventListener('scroll', follow, { passive: true });
  list.addEventListener('focusin', onFocusIn);
  if (typeof view?.ResizeObserver === 'function') new view.ResizeObserver(() => follow()).observe(viewport);

  return (next) => {
    records = next;
    draw();
  };
}
