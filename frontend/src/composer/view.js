// The composer: its text area, the buttons that insert "/" and "@", and beside it the autocomplete
// (suggestions.js) and the favourites row with the tools library (library.js). Enter (no Shift,
// the list closed) calls `onSubmit()`; nothing else here sends. The favourites row and the open
// library follow the state's `knowledge` and `favoriteToolIds`.
import { appendSpaced, composerKeyAction, movedHighlight } from './autocomplete.js';
import { createToolsLibrary } from './library.js';
import { createAutocomplete } from './suggestions.js';

const COMPOSER_MAX_HEIGHT = 160;

export function createComposerView(ctx, { onSubmit }) {
  const { el, state } = ctx;
  const composer = el.composer;
  const autocomplete = createAutocomplete(ctx, { adjustHeight });
  const library = createToolsLibrary(ctx, { insert });

  state.subscribe(['knowledge', 'favoriteToolIds'], () => library.refresh());

  function adjustHeight() {
    composer.style.height = 'auto';
    const height = composer.scrollHeight;
    // Without a layout (a hidden composer) the text area keeps its natural height.
    if (height > 0) composer.style.height = `${Math.min(height, COMPOSER_MAX_HEIGHT)}px`;
  }

  function onInput() {
    adjustHeight();
    autocomplete.update();
  }

  function onKeydown(event) {
    const action = composerKeyAction(event, autocomplete.shown());
    if (action === null) return;
    event.preventDefault();
    const count = state.currentAcItems.length;
    if (action === 'down') autocomplete.highlight(movedHighlight(state.activeAcIndex, count, 1));
    else if (action === 'up') autocomplete.highlight(movedHighlight(state.activeAcIndex, count, -1));
    else if (action === 'accept') autocomplete.accept();
    else if (action === 'close') autocomplete.close();
    else if (action === 'send') onSubmit();
  }

  // Appends `text` (after a blank where needed), with the focus and the caret at the end.
  function append(text) {
    composer.value = appendSpaced(composer.value, text);
    composer.focus();
    composer.setSelectionRange(composer.value.length, composer.value.length);
    adjustHeight();
  }

  function insertTrigger(prefix) {
    append(prefix);
    autocomplete.update();
  }

  // Appends a token and a blank; the autocomplete closes.
  function insert(token) {
    append(`${token} `);
    autocomplete.close();
  }

  function clear() {
    composer.value = '';
    adjustHeight();
  }

  function bind() {
    const on = (target, type, handler) => target.addEventListener(type, handler);
    on(composer, 'input', onInput);
    on(composer, 'keydown', onKeydown);
    autocomplete.bindList();
    on(el.cmd, 'click', () => insertTrigger('/'));
    on(el.attach, 'click', () => insertTrigger('@'));
    library.bind();
    autocomplete.bindOutside();
  }

  return {
    text: () => composer.value,
    clear,
    focus: () => composer.focus(),
    adjustHeight,
    closeAutocomplete: autocomplete.close,
    refreshRegistryViews: library.refresh,
    bind,
  };
}
