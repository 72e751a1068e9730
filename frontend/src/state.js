// AppState: the page's one in-memory state object. Its members are plain values that the module
// owning each one changes; after a change the writer announces it, and every view subscribed to one
// of the announced members re-renders. Nothing is announced by a plain assignment, so a writer
// that changes several members announces once, when they are consistent.
//
//   state.update({ conversations: [], activeId: null });     // assign and announce in one call
//   state.runtime.status = 'ready'; state.announce('runtime'); // a change inside a member
//   const stop = state.subscribe(['activeModel', 'runtime'], (change) => render(change.keys));
//
// A subscriber that throws is logged and the other subscribers are still told. The state starts
// with the model it is given (`activeModel`, the page's start model) and an idle request.
//
// The rules of the request phase live here, beside the record they read, so that every feature
// asks them of the state alone.

const BUSY_PHASES = Object.freeze(['retrieving', 'generating', 'stopping', 'error']);

// A request is under way: switching or deleting conversations and changing knowledge folders wait.
export function requestPhaseActive(state) {
  return BUSY_PHASES.includes(state.request.phase);
}

// A request or a runtime activation is under way: sending and creating wait.
export function isRequestActive(state) {
  return state.runtimeActivationInProgress === true || requestPhaseActive(state);
}

export function idleRequest() {
  return { phase: 'idle', requestId: null, conversationId: null, controller: null, startedAt: null, firstTokenAt: null };
}

function initialMembers(activeModel) {
  return {
    conversations: [],
    knowledge: [],
    favoriteToolIds: new Set(),
    activeId: null,
    strictMode: false,
    sourceMode: false,
    currentOS: 'unknown',
    activeModel,
    request: idleRequest(),
    runtime: { mode: 'unknown', status: 'unknown', endpoint: '', model: null },
    activeAcIndex: -1,
    currentAcItems: [],
    currentAcMatch: null,
    lastSourceRef: null,
  };
}

const ACTIVATION = 'runtimeActivationInProgress';

export class AppState {
  #listeners = new Set();
  #log;
  #activation = false;

  constructor({ log = console, activeModel = null } = {}) {
    this.#log = log;
    Object.assign(this, initialMembers(activeModel));
  }

  // True while the model manager starts the managed runtime: the page then counts as busy with a
  // request (no new request, no history change) although no request phase runs. Always a
  // boolean; set it with `update({ runtimeActivationInProgress: true })` so it is announced.
  get runtimeActivationInProgress() {
    return this.#activation;
  }

  set runtimeActivationInProgress(value) {
    this.#activation = value === true;
  }

  // Tells the subscribers of any of `keys` that those members changed, in subscription order.
  announce(...keys) {
    for (const key of keys) this.#checkKey(key);
    const change = { keys };
    for (const entry of [...this.#listeners]) {
      if (!this.#listeners.has(entry) || !keys.some((key) => entry.keys.has(key))) continue;
      try {
        entry.listener(change);
      } catch (error) {
        this.#log.error('Errore aggiornamento vista:', error);
      }
    }
  }

  // Assigns the given members, then announces them once.
  update(patch) {
    const keys = Object.keys(patch);
    for (const key of keys) this.#checkKey(key);
    Object.assign(this, patch);
    this.announce(...keys);
  }

  // Calls `listener({ keys })` after each announcement naming one of `keys`. Returns the function
  // that ends the subscription.
  subscribe(keys, listener) {
    if (typeof listener !== 'function') throw new TypeError('Osservatore dello stato non valido');
    for (const key of keys) this.#checkKey(key);
    const entry = { keys: new Set(keys), listener };
    this.#listeners.add(entry);
    return () => this.#listeners.delete(entry);
  }

  // An unknown member name is refused, so a typo cannot leave a view silently stale.
  #checkKey(key) {
    if (key !== ACTIVATION && !Object.hasOwn(this, key)) throw new Error(`Stato sconosciuto: ${key}`);
  }
}

export function createAppState(options) {
  return new AppState(options);
}
