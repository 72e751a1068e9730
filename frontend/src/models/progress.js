// What the Model Manager panel shows for one "model-download-progress" payload: the status line
// and the bar's value (null: indeterminate). Payloads of another model, and empty ones, show
// nothing.
import { MANAGED_MODEL_ID } from './catalogue.js';

// Bytes as MiB with one decimal and a point, whatever the locale.
export function mebibytes(bytes) {
  return (bytes / (1024 * 1024)).toFixed(1);
}

const FIXED = Object.freeze({
  verifying: { status: 'Verifica integrità SHA-256...', value: null },
  installed: { status: 'Download verificato. Aggiornamento stato...' },
  cancelled: { status: 'Download annullato.' },
  error: { status: 'Errore durante il download.' },
});

// → { status, value } where `value` is the bar's percent, null for an indeterminate bar, or
// absent when the bar stays as it is; null when the payload is not for the managed model.
export function progressView(payload, modelId = MANAGED_MODEL_ID) {
  if (!payload || typeof payload !== 'object' || payload.modelId !== modelId) return null;
  if (payload.phase === 'downloading') {
    const read = Number(payload.downloadedBytes);
    const downloaded = Number.isNaN(read) ? 0 : read;
    const total = Number(payload.totalBytes);
    if (Number.isFinite(total) && total > 0) {
      const percent = Math.min(100, (downloaded * 100) / total);
      return { status: `Download ${percent.toFixed(1)}% · ${mebibytes(downloaded)} / ${mebibytes(total)} MiB`, value: percent };
    }
    return { status: `Download: ${mebibytes(downloaded)} MiB`, value: null };
  }
  return Object.hasOwn(FIXED, payload.phase) ? { ...FIXED[payload.phase] } : null;
}
