// RuntimeError: every failure of the runtime client ends as one of these codes with its fixed
// Italian message. A stop by the user is never one of them: the abort error passes unchanged.

export const RUNTIME_MESSAGES = Object.freeze({
  connectTimeout: 'Timeout durante la connessione al runtime locale',
  firstTokenTimeout: 'Timeout in attesa del primo token',
  idleTimeout: 'Il runtime non sta più producendo token',
  offline: 'Runtime locale non raggiungibile',
  loading: 'Il modello è ancora in caricamento',
  unavailable: 'Modello o endpoint non disponibile',
  noModel: 'Nessun modello caricato nel runtime locale',
  badModels: 'Risposta /v1/models non valida',
  noStream: 'Il runtime non ha restituito uno stream leggibile',
  badStream: 'Stream del runtime non valido',
  streamError: 'Errore durante la generazione',
  fetchUnavailable: "API Fetch non disponibile nell'ambiente corrente",
  nativeHttpUnavailable: "Il modulo HTTP dell'app desktop non è disponibile",
});

export class RuntimeError extends Error {
  constructor(code, message, { httpStatus = null, cause } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = 'RuntimeError';
    this.code = code;
    this.httpStatus = httpStatus;
  }
}

function nonEmpty(value) {
  return typeof value === 'string' && value !== '' ? value : null;
}

// The server's error text: from a JSON body its `error.message`, else its `message`, else the
// value written back as JSON; from any other body its text, trimmed; "" when nothing is readable.
export async function readErrorMessage(response) {
  let text;
  try {
    text = await response.clone().text();
  } catch {
    return '';
  }
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    return text.trim();
  }
  const error = parsed && typeof parsed === 'object' ? parsed.error : undefined;
  return (
    nonEmpty(error && typeof error === 'object' ? error.message : undefined) ??
    nonEmpty(parsed && typeof parsed === 'object' ? parsed.message : undefined) ??
    JSON.stringify(parsed)
  );
}

// Returns when the status is 200-299; else raises the code of the status with the server's text
// or the default message.
export async function ensureResponseOk(response) {
  if (response.ok) return;
  const status = response.status;
  const text = await readErrorMessage(response);
  if (status === 503) throw new RuntimeError('RUNTIME_LOADING', text || RUNTIME_MESSAGES.loading, { httpStatus: 503 });
  if (status === 404) {
    throw new RuntimeError('MODEL_UNAVAILABLE', text || RUNTIME_MESSAGES.unavailable, { httpStatus: 404 });
  }
  throw new RuntimeError('RUNTIME_HTTP_ERROR', text || `Errore HTTP ${status} dal runtime locale`, {
    httpStatus: status,
  });
}
