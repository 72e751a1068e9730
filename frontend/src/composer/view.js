// The composer, its autocomplete and the tools library. `bindComposer` attaches their handlers;
// the behaviour behind them is slots of parts.js until this folder builds it. The send button
// sits in the composer box: it stops a running request, else sends. A click anywhere outside the
// composer closes the autocomplete.
export function bindComposer(ctx, parts) {
  const { el } = ctx;
  const on = (element, type, handler) => element.addEventListener(type, handler);
  on(el.send, 'click', () => (parts.isRequestActive() ? parts.stopRequest() : parts.sendMessage()));
  on(el.composer, 'input', (event) => parts.onComposerInput(event));
  on(el.composer, 'keydown', (event) => parts.onComposerKeydown(event));
  on(el.cmd, 'click', () => parts.insertCommandTrigger());
  on(el.attach, 'click', () => parts.insertSourceTrigger());
  on(el.activeSpaceBtn, 'click', () => parts.insertToken('@Archivio_Locale'));
  on(el.openLibraryBtn, 'click', () => parts.openLibrary());
  on(el.closeLibraryBtn, 'click', () => parts.closeLibrary());
  on(el.cmdLibraryModal, 'click', (event) => parts.onLibraryClick(event));
  on(ctx.document, 'click', (event) => parts.closeAutocompleteOutside(event));
}
