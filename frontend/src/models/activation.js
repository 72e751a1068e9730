// The activation of the managed inference server: start it (unless it already runs), wait until
// it is ready, switch the chat to its address and confirm that the chat sees its model. A failure
// on the way returns the chat to the address it had, probes it, and stops a server that this
// activation started; a server that was already running is never stopped.
//
// While it runs, the state's `runtimeActivationInProgress` is set (announced), so the page counts
// as busy with a request and the request indicators lock the composer.
//
// Collaborators: `state`, `bridge` (the native bridge), `adapter` (the runtime adapter: getMode,
// getEndpoint, setLlamaEndpoint), `probeRuntime(options)`, `isRequestActive()`, `log`.
import { MANAGED_LLAMA_ENDPOINT } from '../runtime/config.js';

export const ACTIVATION_MESSAGES = Object.freeze({
  notNative: "Runtime gestito disponibile solo nell'app desktop",
  mock: 'Attivazione non disponibile in modalità mock',
  busy: 'Attendi la conclusione della richiesta AI prima di cambiare modello',
  starting: 'Motore già in fase di avvio',
  notReady: 'Il modello gestito non risulta pronto',
  notConfirmed: 'La chat non ha confermato il modello gestito',
});

const QUIET = Object.freeze({ recordDiagnostics: false });

function readyModelId(readiness) {
  const ok =
    readiness !== null &&
    typeof readiness === 'object' &&
    readiness.status === 'ready' &&
    readiness.endpoint === MANAGED_LLAMA_ENDPOINT &&
    typeof readiness.modelId === 'string' &&
    readiness.modelId !== '';
  if (!ok) throw new Error(ACTIVATION_MESSAGES.notReady);
  return readiness.modelId;
}

// Resolves with the probe result ({ status, model, error }) of the managed address.
export async function activateManagedRuntime({ state, bridge, adapter, probeRuntime, isRequestActive, log = console }) {
  if (!bridge.isNative()) throw new Error(ACTIVATION_MESSAGES.notNative);
  if (adapter.getMode() === 'mock') throw new Error(ACTIVATION_MESSAGES.mock);
  if (isRequestActive()) throw new Error(ACTIVATION_MESSAGES.busy);

  const previous = adapter.getEndpoint();
  let started = false;
  let switched = false;
  state.update({ runtimeActivationInProgress: true });
  try {
    try {
      const current = await bridge.getManagedRuntimeStatus();
      const status = current && typeof current === 'object' ? current.status : undefined;
      if (status === 'stopped') {
        await bridge.startManagedRuntime();
        started = true;
      } else if (status !== 'process_started') {
        throw new Error(ACTIVATION_MESSAGES.starting);
      }
      const modelId = readyModelId(await bridge.waitManagedRuntimeReady());
      adapter.setLlamaEndpoint(MANAGED_LLAMA_ENDPOINT);
      switched = previous !== MANAGED_LLAMA_ENDPOINT;
      const probe = await probeRuntime(QUIET);
      if (!probe || probe.status !== 'ready' || !probe.model || probe.model.id !== modelId) {
        throw new Error(ACTIVATION_MESSAGES.notConfirmed);
      }
      return probe;
    } catch (failure) {
      if (switched) {
        try {
          adapter.setLlamaEndpoint(previous);
          await probeRuntime(QUIET);
        } catch (error) {
          log.error('Errore ripristino runtime precedente:', error);
        }
      }
      if (started) {
        try {
          await bridge.stopManagedRuntime();
        } catch (error) {
          log.error('Errore arresto runtime dopo attivazione fallita:', error);
        }
      }
      throw failure;
    }
  } finally {
    state.update({ runtimeActivationInProgress: false });
  }
}
