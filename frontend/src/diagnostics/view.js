// The beta diagnostics in the settings dialog: the report block, "Aggiorna" and "Copia diagnostica".
// The settings dialog refreshes the block each time it opens (ui/settings.js); the chat turn and
// the runtime probe record into the diagnostics through `recordGeneration` and
// `recordRuntimeError`. `runtimeConfig` is the runtime's configuration (its context window).
import { createBetaDiagnostics } from './diagnostics.js';

const COLLECTING = 'Raccolta diagnostica…';
const UNAVAILABLE_BLOCK = 'Diagnostica non disponibile.';
const UNAVAILABLE_TOAST = 'Diagnostica non disponibile';
const COPIED = 'Diagnostica copiata';
const COPY_FAILED = 'Impossibile copiare la diagnostica';

// Copies through a temporary read-only text area and the document's copy command, for web views
// whose clipboard interface offers no text write. The area goes into `host`, the open dialog: a
// modal dialog makes the rest of the page inert, where nothing can be selected. The focus goes back
// where it was. A refused copy command counts as a failure.
export function copyThroughTextArea(doc, host, text) {
  const area = doc.createElement('textarea');
  area.value = text;
  area.readOnly = true;
  area.setAttribute('aria-hidden', 'true');
  area.tabIndex = -1;
  Object.assign(area.style, { position: 'fixed', top: '0', left: '0', opacity: '0', pointerEvents: 'none' });
  const focused = doc.activeElement;
  host.appendChild(area);
  try {
    area.focus();
    area.select();
    if (doc.execCommand('copy') !== true) throw new Error('comando di copia rifiutato');
  } finally {
    area.remove();
    if (focused && typeof focused.focus === 'function') focused.focus();
  }
}

// Begins the clipboard write at once, inside the click that asked for it: the web view counts a
// clipboard write as the user's only while the click's own task runs, and the report is read from
// the back end after that, so it goes in as a promise of its text. A report that cannot be
// collected makes the write fail. Gives null where the clipboard offers no item write.
function beginItemWrite(win, report) {
  const clipboard = win.navigator && win.navigator.clipboard;
  if (!clipboard || typeof clipboard.write !== 'function' || typeof win.ClipboardItem !== 'function') return null;
  const blob = report.then((text) => {
    if (text === '') throw new Error(UNAVAILABLE_TOAST);
    return new win.Blob([text], { type: 'text/plain' });
  });
  try {
    return clipboard.write([new win.ClipboardItem({ 'text/plain': blob })]);
  } catch (error) {
    return Promise.reject(error);
  }
}

// Without an item write: the text write, else the text area, once the report is there.
async function writeClipboard(win, doc, host, text) {
  const clipboard = win.navigator && win.navigator.clipboard;
  if (clipboard && typeof clipboard.writeText === 'function') {
    await clipboard.writeText(text);
    return;
  }
  copyThroughTextArea(doc, host, text);
}

export function createDiagnosticsView(ctx, { runtimeConfig }) {
  const diagnostics = createBetaDiagnostics({
    getSystemInfo: () => ctx.bridge.getSystemInfo(),
    getState: () => ctx.state,
    getContextWindow: () => runtimeConfig.llama.contextWindow,
    now: () => ctx.now(),
  });

  async function refreshDiagnostics() {
    const block = ctx.el.betaDiagnosticsText;
    block.textContent = COLLECTING;
    try {
      const text = diagnostics.toText(await diagnostics.collect());
      block.textContent = text;
      return text;
    } catch (error) {
      ctx.log.error('Errore diagnostica:', error);
      block.textContent = UNAVAILABLE_BLOCK;
      return '';
    }
  }

  async function copyDiagnostics() {
    const report = refreshDiagnostics();
    const writing = beginItemWrite(ctx.window, report);
    // A write that fails because the report is missing is told as the missing report below.
    if (writing) writing.catch(() => {});
    const text = await report;
    if (text === '') {
      ctx.toast(UNAVAILABLE_TOAST);
      return;
    }
    try {
      if (writing) await writing;
      else await writeClipboard(ctx.window, ctx.document, ctx.el.betaDiagnosticsText.parentElement, text);
    } catch (error) {
      ctx.log.error('Errore copia diagnostica:', error);
      ctx.toast(COPY_FAILED);
      return;
    }
    ctx.toast(COPIED);
  }

  function bind() {
    ctx.el.refreshDiagnostics.addEventListener('click', () => refreshDiagnostics());
    ctx.el.copyDiagnostics.addEventListener('click', () => copyDiagnostics());
  }

  return {
    recordGeneration: (metrics) => diagnostics.recordGeneration(metrics),
    recordRuntimeError: (error) => diagnostics.recordRuntimeError(error),
    refreshDiagnostics,
    bind,
  };
}
