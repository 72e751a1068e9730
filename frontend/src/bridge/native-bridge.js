// NativeBridge: the page's single road to the desktop shell (commands, the download-progress
// event, the folder dialog, knowledge folders, operating-system facts). HTTP to the inference
// server goes through the runtime client instead.
//
// Every wrapper checks its arguments before it calls anything and rejects with one Italian
// message; a command's own rejection is passed on unchanged. Native detection is repeated on every
// call. Collaborators: globalObject (window), loadInterfaces() → { core, path, dialog, fs, os },
// loadEvents() → { listen }, log (console-like).
import { checkRecoveryReply, isNonBlankText, isValidSourceId, osWord } from './checks.js';
import { scanFolder } from './scan.js';

export const BRIDGE_MESSAGES = Object.freeze({
  loader: 'Interfacce native non disponibili nel browser',
  invalidModelId: 'ID modello non valido',
  invalidDocxPath: 'Percorso DOCX non valido',
  invalidSourceId: 'ID fonte Knowledge non valido',
  invalidFolderPath: 'Percorso cartella Knowledge non valido',
  importNotNative: "Importazione DOCX disponibile solo nell'app desktop",
  bindNotNative: "Collegamento cartella Knowledge disponibile solo nell'app desktop",
  recoverNotNative: "Recupero DOCX disponibile solo nell'app desktop",
  listNotNative: "Elenco DOCX registrati disponibile solo nell'app desktop",
  folderNotNative: "Selezione cartella disponibile solo nell'app desktop",
  eventsNotNative: "Eventi download disponibili solo nell'app desktop",
  invalidCallback: 'Callback non valida',
  filesNotNative: "Il filesystem Knowledge è disponibile solo nell'app desktop",
});

export async function loadShellInterfaces() {
  const [core, path, dialog, fs, os] = await Promise.all([
    import('../shell/core.js'),
    import('../shell/path.js'),
    import('../shell/dialog.js'),
    import('../shell/fs.js'),
    import('../shell/os.js'),
  ]);
  return { core, path, dialog, fs, os };
}

export function loadShellEvents() {
  return import('../shell/events.js');
}

const fail = (message) => Promise.reject(new Error(message));

export function createNativeBridge(deps = {}) {
  const globalObject = deps.globalObject || globalThis;
  const loadInterfaces = deps.loadInterfaces || loadShellInterfaces;
  const loadEvents = deps.loadEvents || loadShellEvents;
  const log = deps.log || console;
  // The loaded set, or the failed load, kept for the life of the page.
  let loaded = null;

  function isNative() {
    const internals = globalObject.__VELT_INTERNALS__;
    return internals !== null && (typeof internals === 'object' || typeof internals === 'function');
  }

  function shell() {
    if (!isNative()) return fail(BRIDGE_MESSAGES.loader);
    if (!loaded) loaded = Promise.resolve().then(loadInterfaces);
    return loaded;
  }

  async function command(name, args) {
    const { core } = await shell();
    return args === undefined ? core.invoke(name) : core.invoke(name, args);
  }

  function checkedModelCommand(name, modelId) {
    if (typeof modelId !== 'string' || modelId === '') return fail(BRIDGE_MESSAGES.invalidModelId);
    return command(name, { modelId });
  }

  // The checks shared by the binding, recovery and listing wrappers.
  function folderArgsError(notNative, sourceId, folderPath) {
    if (!isNative()) return notNative;
    if (!isValidSourceId(sourceId)) return BRIDGE_MESSAGES.invalidSourceId;
    if (!isNonBlankText(folderPath)) return BRIDGE_MESSAGES.invalidFolderPath;
    return null;
  }

  function browserPlatformText() {
    const nav = globalObject.navigator || {};
    const data = nav.userAgentData;
    if (data && typeof data.platform === 'string' && data.platform !== '') return data.platform;
    if (typeof nav.platform === 'string' && nav.platform !== '') return nav.platform;
    if (typeof nav.userAgent === 'string') return nav.userAgent;
    return '';
  }

  function browserSystemInfo() {
    const nav = globalObject.navigator || {};
    const data = nav.userAgentData;
    const memory = nav.deviceMemory;
    const estimated = Number.isFinite(memory);
    return {
      os: osWord(browserPlatformText()),
      osVersion: null,
      architecture: data && typeof data.architecture === 'string' && data.architecture !== '' ? data.architecture : 'unknown',
      totalMemory: estimated ? memory * 1024 * 1024 * 1024 : null,
      availableMemory: null,
      cpuModel: null,
      cpuCount: Number.isFinite(nav.hardwareConcurrency) ? nav.hardwareConcurrency : null,
      memoryEstimated: estimated,
    };
  }

  async function nativeSystemInfo() {
    const { core, os } = await shell();
    const info = {
      os: osWord(os.platform()),
      osVersion: os.version(),
      architecture: os.arch(),
      totalMemory: null,
      availableMemory: null,
      cpuModel: null,
      cpuCount: null,
      memoryEstimated: false,
    };
    try {
      const reply = (await core.invoke('get_system_diagnostics')) || {};
      if (Number.isFinite(reply.totalMemory)) info.totalMemory = reply.totalMemory;
      if (Number.isFinite(reply.availableMemory)) info.availableMemory = reply.availableMemory;
      if (typeof reply.cpuModel === 'string') info.cpuModel = reply.cpuModel;
      if (Number.isFinite(reply.cpuCount)) info.cpuCount = reply.cpuCount;
    } catch (error) {
      log.error('Diagnostica hardware nativa non disponibile:', error);
    }
    return info;
  }

  return {
    isNative,

    getManagedRuntimeStatus: () => command('get_managed_runtime_status'),
    startManagedRuntime: () => command('start_managed_runtime'),
    stopManagedRuntime: () => command('stop_managed_runtime'),
    waitManagedRuntimeReady: () => command('wait_managed_runtime_ready'),
    getManagedModels: () => command('get_managed_models'),
    installManagedModel: (modelId) => checkedModelCommand('install_managed_model', modelId),
    cancelManagedModel: (modelId) => checkedModelCommand('cancel_managed_model', modelId),

    importDocxForKnowledge(path, sourceId) {
      if (!isNative()) return fail(BRIDGE_MESSAGES.importNotNative);
      if (!isNonBlankText(path)) return fail(BRIDGE_MESSAGES.invalidDocxPath);
      if (!isValidSourceId(sourceId)) return fail(BRIDGE_MESSAGES.invalidSourceId);
      return command('import_docx_for_knowledge', { path, sourceId });
    },

    bindKnowledgeSourceFolder(sourceId, folderPath) {
      const error = folderArgsError(BRIDGE_MESSAGES.bindNotNative, sourceId, folderPath);
      if (error) return fail(error);
      return command('bind_knowledge_source_folder', { sourceId, folderPath });
    },

    // With `missingTextsOnly` the native side reads the cached texts of missing originals only;
    // every other record comes back with text and cacheError null.
    async recoverRegisteredDocxForKnowledge(sourceId, folderPath, { missingTextsOnly = false } = {}) {
      const error = folderArgsError(BRIDGE_MESSAGES.recoverNotNative, sourceId, folderPath);
      if (error) throw new Error(error);
      const asked = missingTextsOnly === true;
      const args = asked ? { sourceId, folderPath, missingTextsOnly: true } : { sourceId, folderPath };
      const reply = await command('recover_registered_docx_for_knowledge', args);
      return checkRecoveryReply(reply, sourceId, { missingTextsOnly: asked });
    },

    listRegisteredDocxForKnowledge(sourceId, folderPath) {
      const error = folderArgsError(BRIDGE_MESSAGES.listNotNative, sourceId, folderPath);
      if (error) return fail(error);
      return command('list_registered_docx_for_knowledge', { sourceId, folderPath });
    },

    async onModelDownloadProgress(callback) {
      if (!isNative()) throw new Error(BRIDGE_MESSAGES.eventsNotNative);
      if (typeof callback !== 'function') throw new TypeError(BRIDGE_MESSAGES.invalidCallback);
      const events = await loadEvents();
      return events.listen('model-download-progress', (event) => callback(event.payload));
    },

    async selectKnowledgeFolder({ recursive = true } = {}) {
      if (!isNative()) throw new Error(BRIDGE_MESSAGES.folderNotNative);
      const { dialog } = await shell();
      return dialog.open({
        title: 'Seleziona cartella Knowledge',
        directory: true,
        multiple: false,
        recursive,
        fileAccessMode: 'scoped',
      });
    },

    async readKnowledgeFiles(folder, { recursive = true, signal, sourceId, onFile, held } = {}) {
      if (!isNative()) throw new Error(BRIDGE_MESSAGES.filesNotNative);
      return scanFolder(await shell(), folder, { recursive, signal, sourceId, onFile, held });
    },

    async getOS() {
      if (!isNative()) return osWord(browserPlatformText());
      const { os } = await shell();
      return osWord(os.platform());
    },

    getSystemInfo() {
      return isNative() ? nativeSystemInfo() : Promise.resolve(browserSystemInfo());
    },
  };
}
