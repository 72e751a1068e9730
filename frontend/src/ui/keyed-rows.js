// A list with one item per record, in the records' order, kept in step with the records by
// touching only what changed: long lists (thousands of knowledge folders) are redrawn often.
//
// `make()` gives an item's bare structure, `fill(item, record)` sets everything the item shows
// of its record, `fields(record)` is a text of what it shows. An item whose record shows the same
// fields as when it was filled is kept as it is, one whose fields changed is filled again in
// place, a new record's item is made and filled; the items are put in the records' order and
// the rest of the list goes. The list ends equal to one made afresh. Records are told apart by
// their `id`; a second record of the same id gets an item of its own.
export function keyedRows(list, { make, fill, fields }) {
  let drawn = new Map();
  return (records) => {
    const next = new Map();
    const items = records.map((record) => {
      const shown = fields(record);
      const repeated = next.has(record.id);
      const known = repeated ? undefined : drawn.get(record.id);
      const item = known?.item ?? make();
      if (known?.shown !== shown) fill(item, record);
      if (!repeated) next.set(record.id, { shown, item });
      return item;
    });
    drawn = next;
    let at = list.firstElementChild;
    for (const item of items) {
      if (at === item) at = at.nextElementSibling;
      else list.insertBefore(item, at);
    }
    while (at !== null) {
      const rest = at.nextElementSibling;
      at.remove();
      at = rest;
    }
  };
}

// A maker of copies of the structure `shape()` gives, made once at the first copy.
export function copier(shape) {
  let model = null;
  return () => (model ??= shape()).cloneNode(true);
}
