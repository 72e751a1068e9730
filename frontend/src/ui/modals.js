// Page dialogs (settings, knowledge): modal dialog elements where the web view supports them,
// otherwise shown and hidden through the `hidden` attribute.
const FOCUSABLE = 'button, input, select, textarea';

export function hasModalSupport(dialog) {
  return typeof dialog.showModal === 'function';
}

export function isDialogVisible(dialog) {
  return hasModalSupport(dialog) ? dialog.open : !dialog.hidden;
}

// Opens the dialog (nothing when already open) and on the next animation frame focuses `focus`,
// or else the first focusable control inside. The focus does not scroll the dialog, which shows
// its top (the title first) however far down the focused control is.
export function openDialog(dialog, focus = null, frame = globalThis.requestAnimationFrame.bind(globalThis)) {
  if (hasModalSupport(dialog)) {
    if (!dialog.open) dialog.showModal();
  } else {
    dialog.hidden = false;
  }
  frame(() => {
    const target = focus || dialog.querySelector(FOCUSABLE);
    if (target) target.focus({ preventScroll: true });
    dialog.scrollTop = 0;
  });
}

// Without modal support the element gets no "close" event of its own, so one is sent, and the
// page's listeners treat both cases alike.
export function closeDialog(dialog) {
  if (hasModalSupport(dialog)) {
    if (dialog.open) dialog.close();
    return;
  }
  if (dialog.hidden) return;
  dialog.hidden = true;
  const EventOfPage = dialog.ownerDocument.defaultView?.Event ?? Event;
  dialog.dispatchEvent(new EventOfPage('close'));
}

// The page's two dialogs. Without modal support they start hidden and are shown through `hidden`.
export function createPageDialogs(el, frame) {
  for (const dialog of [el.settingsModal, el.knowledgeModal]) {
    if (!hasModalSupport(dialog)) dialog.hidden = true;
  }
  return {
    openSettings: () => openDialog(el.settingsModal, el.closeSettings, frame),
    closeSettings: () => closeDialog(el.settingsModal),
    openKnowledge: () => openDialog(el.knowledgeModal, el.folderName, frame),
    closeKnowledge: () => closeDialog(el.knowledgeModal),
  };
}
