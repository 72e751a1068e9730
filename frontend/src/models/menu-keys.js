// The model menu's keys: where the focus goes for a key, given the focused entry's index (-1 for
// the trigger) and the number of entries that can take the focus. `null`: the key is not the
// menu's.
export function menuKeyTarget(key, index, count) {
  if (key === 'Escape') return { close: true };
  if (count <= 0) return null;
  switch (key) {
    case 'ArrowDown':
      return { focus: index < 0 ? 0 : (index + 1) % count };
    case 'ArrowUp':
      return { focus: index < 0 ? count - 1 : (index - 1 + count) % count };
    case 'Home':
      return index < 0 ? null : { focus: 0 };
    case 'End':
      return index < 0 ? null : { focus: count - 1 };
    default:
      return null;
  }
}
