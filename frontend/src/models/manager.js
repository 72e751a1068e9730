// The Model Manager panel's behaviour: checking the managed model, installing it with progress,
// cancelling the installation and starting it. DOM-free: it keeps the panel's look as a plain
// record and hands it to `render(look)` after every change (the view writes it into the page).
//
//   look = { visible, status, progress: { shown, value }, main: { shown, text, disabled },
//            cancel: { shown, disabled } }     // progress.value null: indeterminate
//
// Collaborators: `bridge` (the native bridge), `activateManagedRuntime()`, `isRequestActive()`,
// `render(look)`, `openMenu()`.
//
// The progress subscription is in place before the installation is asked for: the first events
// of an installation are sent at once, and a handler added later would miss them.
import { MANAGED_MODEL_ID } from './catalogue.js';
import { progressView } from './progress.js';

export function initialLook() {
  return {
    visible: false,
    status: 'Verifica installazione...',
    progress: { shown: false, value: null },
    main: { shown: false, text: 'Installa', disabled: false },
    cancel: { shown: false, disabled: false },
  };
}

// A failure's message, or the rejection text itself.
export function failureText(failure) {
  if (failure && typeof failure === 'object' && typeof failure.message === 'string') return failure.message;
  return String(failure);
}

export function createModelManager({ bridge, activateManagedRuntime, isRequestActive, render, openMenu = () => {} }) {
  const look = initialLook();
  let busy = false;
  let installed = false;

  function show(patch = {}) {
    if ('status' in patch) look.status = patch.status;
    for (const part of ['progress', 'main', 'cancel']) if (patch[part]) Object.assign(look[part], patch[part]);
    if ('visible' in patch) look.visible = patch.visible;
    render(look);
  }

  async function check() {
    show({ status: 'Verifica del modello locale...', main: { shown: false }, cancel: { shown: false }, progress: { shown: false } });
    try {
      const models = await bridge.getManagedModels();
      const entry = Array.isArray(models) ? models.find((m) => m && m.id === MANAGED_MODEL_ID) : undefined;
      if (!entry) throw new Error('Modello non presente nel catalogo');
      installed = entry.installed === true;
      if (installed) {
        show({ status: 'Installato e verificato · pronto all\'avvio', main: { shown: true, text: 'Avvia' } });
      } else if (entry.filePresent === true) {
        show({ status: 'File non valido: è necessaria una nuova installazione.', main: { shown: true, text: 'Reinstalla' } });
      } else {
        show({ status: 'Modello non installato.', main: { shown: true, text: 'Installa' } });
      }
    } catch (failure) {
      show({ status: `Impossibile verificare il modello: ${failureText(failure)}`, main: { shown: false } });
    }
  }

  async function open() {
    show({ visible: true });
    openMenu();
    if (busy) return;
    if (!bridge.isNative()) {
      show({
        status: 'Installazione disponibile soltanto nell\'app desktop.',
        main: { shown: false },
        cancel: { shown: false },
        progress: { shown: false },
      });
      return;
    }
    await check();
  }

  function onProgress(payload) {
    const view = progressView(payload);
    if (!view) return;
    show({ status: view.status, ...('value' in view ? { progress: { value: view.value } } : {}) });
  }

  async function install() {
    if (busy || !bridge.isNative()) return;
    busy = true;
    show({
      status: 'Preparazione download...',
      main: { disabled: true },
      cancel: { shown: true, disabled: false },
      progress: { shown: true, value: null },
    });
    let unsubscribe = null;
    try {
      unsubscribe = await bridge.onModelDownloadProgress(onProgress);
      await bridge.installManagedModel(MANAGED_MODEL_ID);
      await check();
      if (!installed) throw new Error('Verifica del modello installato non riuscita');
      if (isRequestActive()) {
        show({ status: 'Modello installato. Termina la richiesta AI e premi Avvia.' });
        return;
      }
      show({ status: 'Modello verificato. Avvio e caricamento...' });
      await activateManagedRuntime();
      show({ status: 'Modello pronto · chat collegata.', main: { shown: false } });
    } catch (failure) {
      const prefix = installed ? 'Avvio non riuscito' : 'Installazione non completata';
      show({
        status: `${prefix}: ${failureText(failure)}`,
        progress: { shown: false },
        main: { shown: true, text: installed ? 'Riprova avvio' : 'Riprova installazione' },
      });
    } finally {
      if (typeof unsubscribe === 'function') {
        try {
          Promise.resolve(unsubscribe()).catch(() => {});
        } catch {
          // the subscription is gone either way
        }
      }
      busy = false;
      show({ main: { disabled: false }, cancel: { shown: false, disabled: false } });
    }
  }

  async function cancel() {
    if (!busy) return;
    show({ status: 'Interruzione del download...', cancel: { disabled: true } });
    try {
      await bridge.cancelManagedModel(MANAGED_MODEL_ID);
    } catch (failure) {
      show({ status: `Errore annullamento: ${failureText(failure)}`, cancel: { disabled: false } });
    }
  }

  async function start() {
    if (busy || !bridge.isNative()) return;
    if (isRequestActive()) {
      show({ status: 'Attendi la fine della richiesta AI.' });
      return;
    }
    busy = true;
    show({ status: 'Avvio e caricamento del modello...', main: { disabled: true }, cancel: { shown: false }, progress: { shown: false } });
    try {
      await activateManagedRuntime();
      show({ status: 'Modello pronto · chat collegata.', main: { shown: false } });
    } catch (failure) {
      show({ status: `Avvio non riuscito: ${failureText(failure)}`, main: { shown: true, text: 'Riprova avvio' } });
    } finally {
      busy = false;
      show({ main: { disabled: false } });
    }
  }

  // The main button: start when the last check found the model installed, install otherwise.
  const pressMain = () => (installed ? start() : install());

  return { open, check, install, cancel, start, pressMain, onProgress, look: () => look, isBusy: () => busy };
}
