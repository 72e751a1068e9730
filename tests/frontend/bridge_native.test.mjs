// The native bridge against a fake shell: detection and loader, argument checks, the recovery
// reply check, the folder scan, the progress subscription, the folder dialog and the system facts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createNativeBridge } from '../../frontend/src/bridge/native-bridge.js';
import { checkRecoveryReply, osWord } from '../../frontend/src/bridge/checks.js';
import { entry, fakeShell, nativeWindow } from './bridge_fakes.mjs';
import { recordingLog } from './persistence_fakes.mjs';

function bridgeOver(fake, globalObject = nativeWindow(), extra = {}) {
  let loads = 0;
  const bridge = createNativeBridge({
    globalObject,
    loadInterfaces: async () => {
      loads += 1;
      return fake.shell;
    },
    ...extra,
  });
  return { bridge, loads: () => loads };
}

test('native detection is repeated on every call', async () => {
  const win = { navigator: { platform: 'Linux x86_64' } };
  const { bridge, loads } = bridgeOver(fakeShell({ commands: { get_managed_models: () => [] } }), win);
  assert.equal(bridge.isNative(), false);
  await assert.rejects(bridge.getManagedModels(), { message: 'Interfacce native non disponibili nel browser' });
  assert.equal(loads(), 0, 'nothing is loaded outside the shell');
  win.__VELT_INTERNALS__ = {};
  assert.equal(bridge.isNative(), true);
  assert.deepEqual(await bridge.getManagedModels(), []);
  delete win.__VELT_INTERNALS__;
  await assert.rejects(bridge.getManagedModels(), { message: 'Interfacce native non disponibili nel browser' });
});

test('the page interfaces are loaded once; a failed load is kept', async () => {
  const fake = fakeShell({ commands: { get_managed_runtime_status: () => ({ status: 'stopped' }) } });
  const ok = bridgeOver(fake);
  await ok.bridge.getManagedRuntimeStatus();
  await ok.bridge.getManagedRuntimeStatus();
  await ok.bridge.getOS();
  assert.equal(ok.loads(), 1);

  let attempts = 0;
  const failing = createNativeBridge({
    globalObject: nativeWindow(),
    loadInterfaces: async () => {
      attempts += 1;
      if (attempts === 1) throw new Error('modulo non caricato');
      return fake.shell;
    },
  });
  await assert.rejects(failing.getManagedModels(), { message: 'modulo non caricato' });
  await assert.rejects(failing.stopManagedRuntime(), { message: 'modulo non caricato' });
  assert.equal(attempts, 1);
});

test('command wrappers pass arguments and results through, and command errors unchanged', async () => {
  const fake = fakeShell({
    commands: {
      get_managed_runtime_status: () => ({ status: 'stopped', endpoint: 'http://127.0.0.1:18080', pid: null }),
      start_managed_runtime: () => ({ status: 'process_started' }),
      stop_managed_runtime: () => ({ status: 'stopped' }),
      wait_managed_runtime_ready: () => ({ status: 'ready' }),
      get_managed_models: () => [{ id: 'qwen3-4b-instruct-2507' }],
      install_managed_model: () => null,
      cancel_managed_model: () => {
        throw 'Nessun download in corso';
      },
      import_docx_for_knowledge: (args) => ({ text: 'x', ...args }),
      bind_knowledge_source_folder: (args) => ({ schemaVersion: 1, ...args }),
      list_registered_docx_for_knowledge: () => [{ anything: true }],
    },
  });
  const { bridge } = bridgeOver(fake);
  assert.equal((await bridge.getManagedRuntimeStatus()).status, 'stopped');
  await bridge.startManagedRuntime();
  await bridge.stopManagedRuntime();
  await bridge.waitManagedRuntimeReady();
  await bridge.getManagedModels();
  assert.equal(await bridge.installManagedModel('qwen3-4b-instruct-2507'), null);
  await assert.rejects(bridge.cancelManagedModel('qwen3-4b-instruct-2507'), (e) => e === 'Nessun download in corso');
  await bridge.importDocxForKnowledge('/kb/a.docx', 'k-1');
  await bridge.bindKnowledgeSourceFolder('k-1', '/kb');
  assert.deepEqual(await bridge.listRegisteredDocxForKnowledge('k-1', '/kb'), [{ anything: true }]);
  assert.deepEqual(fake.calls, [
    ['get_managed_runtime_status'],
    ['start_managed_runtime'],
    ['stop_managed_runtime'],
    ['wait_managed_runtime_ready'],
    ['get_managed_models'],
    ['install_managed_model', { modelId: 'qwen3-4b-instruct-2507' }],
    ['cancel_managed_model', { modelId: 'qwen3-4b-instruct-2507' }],
    ['import_docx_for_knowledge', { path: '/kb/a.docx', sourceId: 'k-1' }],
    ['bind_knowledge_source_folder', { sourceId: 'k-1', folderPath: '/kb' }],
    ['list_registered_docx_for_knowledge', { sourceId: 'k-1', folderPath: '/kb' }],
  ]);
});

test('argument checks fail before anything is sent', async (t) => {
  const long = 'k'.repeat(257);
  const rows = [
    ['install with an empty id', (b) => b.installManagedModel(''), 'ID modello non valido'],
    ['install with a number', (b) => b.installManagedModel(5), 'ID modello non valido'],
    ['cancel with nothing', (b) => b.cancelManagedModel(), 'ID modello non valido'],
    ['import with a blank path', (b) => b.importDocxForKnowledge('  ', 'k-1'), 'Percorso DOCX non valido'],
    ['import with a 257-character source id', (b) => b.importDocxForKnowledge('/a.docx', long), 'ID fonte Knowledge non valido'],
    ['bind with a blank source id', (b) => b.bindKnowledgeSourceFolder(' ', '/kb'), 'ID fonte Knowledge non valido'],
    ['bind with a blank folder', (b) => b.bindKnowledgeSourceFolder('k-1', ''), 'Percorso cartella Knowledge non valido'],
    ['recover with a non-text folder', (b) => b.recoverRegisteredDocxForKnowledge('k-1', null), 'Percorso cartella Knowledge non valido'],
    ['list with a long source id', (b) => b.listRegisteredDocxForKnowledge(long, '/kb'), 'ID fonte Knowledge non valido'],
  ];
  for (const [name, call, message] of rows) {
    await t.test(name, async () => {
      const fake = fakeShell();
      const { bridge, loads } = bridgeOver(fake);
      await assert.rejects(call(bridge), { message });
      assert.deepEqual(fake.calls, []);
      assert.equal(loads(), 0);
    });
  }
  await t.test('256 UTF-16 units are accepted', async () => {
    const fake = fakeShell({ commands: { bind_knowledge_source_folder: () => ({}) } });
    await bridgeOver(fake).bridge.bindKnowledgeSourceFolder('é'.repeat(256), '/kb');
    assert.equal(fake.calls.length, 1);
  });
});

test('outside the shell each operation fails with its own message', async () => {
  const { bridge } = bridgeOver(fakeShell(), { navigator: {} });
  const rows = [
    [bridge.getManagedRuntimeStatus(), 'Interfacce native non disponibili nel browser'],
    [bridge.installManagedModel('qwen3-4b-instruct-2507'), 'Interfacce native non disponibili nel browser'],
    [bridge.importDocxForKnowledge('', ''), "Importazione DOCX disponibile solo nell'app desktop"],
    [bridge.bindKnowledgeSourceFolder('k', '/a'), "Collegamento cartella Knowledge disponibile solo nell'app desktop"],
    [bridge.recoverRegisteredDocxForKnowledge('k', '/a'), "Recupero DOCX disponibile solo nell'app desktop"],
    [bridge.listRegisteredDocxForKnowledge('k', '/a'), "Elenco DOCX registrati disponibile solo nell'app desktop"],
    [bridge.selectKnowledgeFolder(), "Selezione cartella disponibile solo nell'app desktop"],
    [bridge.onModelDownloadProgress(() => {}), "Eventi download disponibili solo nell'app desktop"],
    [bridge.readKnowledgeFiles('/kb'), "Il filesystem Knowledge è disponibile solo nell'app desktop"],
  ];
  for (const [promise, message] of rows) await assert.rejects(promise, { message });
});

const RECORD = {
  schemaVersion: 1,
  documentId: 'doc-1',
  sourceId: 'k-1',
  originalPath: '/kb/a.docx',
  cachedTextPath: '/cache/a.txt',
  originalSha256: 'x',
  text: 'testo',
  cacheError: null,
  originalStatus: 'missing',
};

test('recovery reply check table', async (t) => {
  const bad = 'Record recupero DOCX incoerente';
  const rows = [
    ['a usable record', [RECORD], null],
    ['usable with cacheError absent', [{ ...RECORD, cacheError: undefined }], null],
    ['a failed record', [{ ...RECORD, text: null, cacheError: 'Cache corrotta' }], null],
    ['an empty array', [], null],
    ['not an array', { records: [] }, 'Risposta recupero DOCX non valida'],
    ['null', null, 'Risposta recupero DOCX non valida'],
    ['text null and a blank cacheError', [{ ...RECORD, text: null, cacheError: '  ' }], bad],
    ['usable text and a cacheError', [{ ...RECORD, cacheError: 'x' }], bad],
    ['blank text without cacheError', [{ ...RECORD, text: ' ' }], bad],
    ['another sourceId', [{ ...RECORD, sourceId: 'k-2' }], bad],
    ['empty documentId', [{ ...RECORD, documentId: '' }], bad],
    ['missing cachedTextPath', [{ ...RECORD, cachedTextPath: undefined }], bad],
    ['unknown originalStatus', [{ ...RECORD, originalStatus: 'gone' }], bad],
    ['a non-object after a good one', [RECORD, 'x'], bad],
    ['originalSha256 is not checked', [{ ...RECORD, originalSha256: 5 }], null],
  ];
  for (const [name, reply, message] of rows) {
    await t.test(name, async () => {
      const fake = fakeShell({ commands: { recover_registered_docx_for_knowledge: () => reply } });
      const call = bridgeOver(fake).bridge.recoverRegisteredDocxForKnowledge('k-1', '/kb');
      if (message === null) assert.deepEqual(await call, reply);
      else await assert.rejects(call, { message });
    });
  }
  assert.throws(() => checkRecoveryReply(undefined, 'k-1'), { message: 'Risposta recupero DOCX non valida' });
});

// Asked for the texts of missing originals only, the native side leaves a non-missing record's
// text and cacheError both null; that shape is accepted then, and only for such a record. Whatever
// the plain check refuses is refused the same way.
test('recovery reply check table, asked for the texts of missing originals only', async (t) => {
  const bad = 'Record recupero DOCX incoerente';
  const unread = (extra) => ({ ...RECORD, text: null, cacheError: null, ...extra });
  const rows = [
    ['a present original, nothing read', [unread({ originalStatus: 'present' })], null, bad],
    ['an unavailable original, nothing read', [unread({ originalStatus: 'unavailable' })], null, bad],
    ['a missing original, nothing read', [unread()], bad, bad],
    ['a missing original with its text', [RECORD], null, null],
    ['a missing original with its cache failure', [unread({ cacheError: 'Cache corrotta' })], null, null],
    ['a present original read anyway', [{ ...RECORD, originalStatus: 'present' }], null, null],
    ['present, text absent rather than null', [unread({ originalStatus: 'present', text: undefined })], bad, bad],
    ['present, cacheError absent rather than null', [unread({ originalStatus: 'present', cacheError: undefined })], bad, bad],
    ['present, a blank text', [unread({ originalStatus: 'present', text: ' ' })], bad, bad],
    ['present, a blank cacheError', [unread({ originalStatus: 'present', cacheError: ' ' })], bad, bad],
    ['present, nothing read, another sourceId', [unread({ originalStatus: 'present', sourceId: 'k-2' })], bad, bad],
    ['present, nothing read, no documentId', [unread({ originalStatus: 'present', documentId: '' })], bad, bad],
    ['nothing read, an unknown originalStatus', [unread({ originalStatus: 'gone' })], bad, bad],
    ['not an array', { records: [] }, 'Risposta recupero DOCX non valida', 'Risposta recupero DOCX non valida'],
  ];
  for (const [name, reply, asked, plain] of rows) {
    await t.test(name, async () => {
      const fake = fakeShell({ commands: { recover_registered_docx_for_knowledge: () => reply } });
      const { bridge } = bridgeOver(fake);
      for (const [outcome, call] of [
        [asked, bridge.recoverRegisteredDocxForKnowledge('k-1', '/kb', { missingTextsOnly: true })],
        [plain, bridge.recoverRegisteredDocxForKnowledge('k-1', '/kb')],
      ]) {
        if (outcome === null) assert.deepEqual(await call, reply);
        else await assert.rejects(call, { message: outcome });
      }
      assert.deepEqual(fake.calls, [
        ['recover_registered_docx_for_knowledge', { sourceId: 'k-1', folderPath: '/kb', missingTextsOnly: true }],
        ['recover_registered_docx_for_knowledge', { sourceId: 'k-1', folderPath: '/kb' }],
      ]);
    });
  }
  assert.throws(() => checkRecoveryReply([unread({ originalStatus: 'present' })], 'k-1'), { message: bad });
  assert.deepEqual(checkRecoveryReply([unread({ originalStatus: 'present' })], 'k-1', { missingTextsOnly: true }), [unread({ originalStatus: 'present' })]);
});

const TREE = {
  '/kb': [entry.file('a.txt'), entry.file('b.MD'), entry.file('c.pdf'), entry.link('d.txt'), entry.dir('e'), entry.file('txt')],
  '/kb/e': [entry.file('f.markdown')],
};
const TEXTS = { '/kb/a.txt': 'A', '/kb/b.MD': 'B', '/kb/e/f.markdown': 'F', '/kb/txt': 'T', '/kb/d.txt': 'D' };

test('scan: recursive and flat, links and unknown types skipped, a dotless "txt" read', async () => {
  const fake = fakeShell({ tree: TREE, texts: TEXTS });
  const { bridge } = bridgeOver(fake);
  const result = await bridge.readKnowledgeFiles('/kb');
  assert.deepEqual(result, {
    files: [
      { path: '/kb/a.txt', relativePath: 'a.txt', name: 'a.txt', text: 'A' },
      { path: '/kb/b.MD', relativePath: 'b.MD', name: 'b.MD', text: 'B' },
      { path: '/kb/e/f.markdown', relativePath: 'e/f.markdown', name: 'f.markdown', text: 'F' },
      { path: '/kb/txt', relativePath: 'txt', name: 'txt', text: 'T' },
    ],
    errors: [],
  });
  assert.equal(fake.calls.filter((c) => c[0] === 'join').length, 7, 'one join per entry, whatever its kind');
  assert.ok(!fake.calls.some((c) => c[0] === 'read' && c[1] === '/kb/d.txt'));

  const flat = fakeShell({ tree: TREE, texts: TEXTS });
  const flatResult = await bridgeOver(flat).bridge.readKnowledgeFiles('/kb', { recursive: false });
  assert.deepEqual(flatResult.files.map((f) => f.name), ['a.txt', 'b.MD', 'txt']);
  assert.ok(!flat.calls.some((c) => c[0] === 'readDir' && c[1] === '/kb/e'));
});

test('scan: relative paths when the root has a trailing separator or the path does not start with it', async () => {
  const fake = fakeShell({ tree: { '/kb/': [entry.file('a.txt')] }, texts: { '/kb/a.txt': 'A' } });
  const { files } = await bridgeOver(fake).bridge.readKnowledgeFiles('/kb/');
  assert.equal(files[0].relativePath, 'a.txt');
  const odd = fakeShell({ tree: { './kb': [entry.file('a.txt')] }, texts: { 'kb/a.txt': 'A' } });
  odd.shell.path.join = async (a, b) => `kb/${b}`;
  const oddFiles = (await bridgeOver(odd).bridge.readKnowledgeFiles('./kb')).files;
  assert.equal(oddFiles[0].relativePath, 'a.txt', 'the file name when the path does not start with the root');
});

test('scan: DOCX only with a sourceId; binding once before the first DOCX, retried after a failure', async () => {
  const tree = { '/kb': [entry.file('one.docx'), entry.file('notes.txt'), entry.file('TWO.DOCX'), entry.file('three.docx')] };
  const texts = { '/kb/notes.txt': 'N' };
  const without = fakeShell({ tree, texts });
  const plain = await bridgeOver(without).bridge.readKnowledgeFiles('/kb');
  assert.deepEqual(plain.files.map((f) => f.name), ['notes.txt']);
  assert.deepEqual(plain.errors, []);
  assert.ok(!without.calls.some((c) => c[0].includes('knowledge')));

  let binds = 0;
  const fake = fakeShell({
    tree,
    texts,
    commands: {
      bind_knowledge_source_folder: () => {
        binds += 1;
        if (binds === 1) throw 'Cartella Knowledge non autorizzata: /kb';
        return { schemaVersion: 1 };
      },
      import_docx_for_knowledge: ({ path }) => ({
        text: `testo di ${path}`,
        cachedTextPath: '/c',
        cacheHit: false,
        documentId: 'doc-x',
        sourceId: 'k-1',
        originalPath: path,
        originalSha256: 'abc',
      }),
    },
  });
  const result = await bridgeOver(fake).bridge.readKnowledgeFiles('/kb', { sourceId: 'k-1' });
  assert.deepEqual(result.errors, [{ name: 'one.docx', format: 'DOCX', message: 'Cartella Knowledge non autorizzata: /kb' }]);
  assert.deepEqual(result.files.map((f) => f.name), ['notes.txt', 'TWO.DOCX', 'three.docx']);
  assert.deepEqual(result.files[1], {
    path: '/kb/TWO.DOCX',
    relativePath: 'TWO.DOCX',
    name: 'TWO.DOCX',
    text: 'testo di /kb/TWO.DOCX',
    documentId: 'doc-x',
    originalPath: '/kb/TWO.DOCX',
    cachedTextPath: '/c',
    originalSha256: 'abc',
    cacheHit: false,
  });
  const knowledgeCalls = fake.calls.filter((c) => c[0].includes('knowledge')).map((c) => [c[0], c[1].path ?? c[1].folderPath]);
  assert.deepEqual(knowledgeCalls, [
    ['bind_knowledge_source_folder', '/kb'],
    ['bind_knowledge_source_folder', '/kb'],
    ['import_docx_for_knowledge', '/kb/TWO.DOCX'],
    ['import_docx_for_knowledge', '/kb/three.docx'],
  ]);
});

test('scan: per-file read errors are collected with the message or the rejection text', async () => {
  const fake = fakeShell({
    tree: { '/kb': [entry.file('gone.txt'), entry.file('ok.md'), entry.file('bad.docx')] },
    texts: { '/kb/ok.md': 'M' },
    commands: {
      bind_knowledge_source_folder: () => ({}),
      import_docx_for_knowledge: () => {
        throw 'Documento DOCX non valido';
      },
    },
  });
  const result = await bridgeOver(fake).bridge.readKnowledgeFiles('/kb', { sourceId: 'k-1' });
  assert.deepEqual(result.errors, [
    { name: 'gone.txt', message: 'No such file or directory (os error 2)' },
    { name: 'bad.docx', format: 'DOCX', message: 'Documento DOCX non valido' },
  ]);
  assert.deepEqual(result.files.map((f) => f.name), ['ok.md']);
});

test('scan: a subfolder that cannot be listed fails the whole scan', async () => {
  const fake = fakeShell({ tree: TREE, texts: TEXTS, failListing: new Set(['/kb/e']) });
  await assert.rejects(bridgeOver(fake).bridge.readKnowledgeFiles('/kb'), (e) => e === 'failed to read directory /kb/e: Permission denied (os error 13)');
  assert.ok(fake.calls.some((c) => c[0] === 'read' && c[1] === '/kb/a.txt'), 'earlier files were read');
});

test('scan: an abort ends it with the abort error, before, during and after a read', async (t) => {
  await t.test('already aborted', async () => {
    const fake = fakeShell({ tree: TREE, texts: TEXTS });
    const controller = new AbortController();
    controller.abort();
    await assert.rejects(bridgeOver(fake).bridge.readKnowledgeFiles('/kb', { signal: controller.signal }), { name: 'AbortError' });
    assert.deepEqual(fake.calls, []);
  });
  await t.test('aborted by a read', async () => {
    const controller = new AbortController();
    const fake = fakeShell({ tree: TREE, texts: TEXTS });
    const read = fake.shell.fs.readTextFile;
    fake.shell.fs.readTextFile = async (path) => {
      if (path === '/kb/b.MD') {
        controller.abort(new Error('fermato'));
        throw new Error('read cancelled');
      }
      return read(path);
    };
    await assert.rejects(bridgeOver(fake).bridge.readKnowledgeFiles('/kb', { signal: controller.signal }), { message: 'fermato' });
    assert.ok(!fake.calls.some((c) => c[0] === 'readDir' && c[1] === '/kb/e'));
  });
  await t.test('aborted during a DOCX import', async () => {
    const controller = new AbortController();
    const fake = fakeShell({
      tree: { '/kb': [entry.file('a.docx'), entry.file('b.txt')] },
      texts: { '/kb/b.txt': 'B' },
      commands: {
        bind_knowledge_source_folder: () => ({}),
        import_docx_for_knowledge: () => {
          controller.abort();
          return { text: 'x' };
        },
      },
    });
    await assert.rejects(bridgeOver(fake).bridge.readKnowledgeFiles('/kb', { signal: controller.signal, sourceId: 'k-1' }), { name: 'AbortError' });
    assert.ok(!fake.calls.some((c) => c[0] === 'read'));
  });
});

test('folder dialog options', async () => {
  const fake = fakeShell();
  const { bridge } = bridgeOver(fake);
  assert.equal(await bridge.selectKnowledgeFolder(), '/picked');
  await bridge.selectKnowledgeFolder({ recursive: false });
  const base = { title: 'Seleziona cartella Knowledge', directory: true, multiple: false, fileAccessMode: 'scoped' };
  assert.deepEqual(fake.calls, [
    ['dialog', { ...base, recursive: true }],
    ['dialog', { ...base, recursive: false }],
  ]);
  assert.deepEqual(Object.keys(fake.calls[0][1]), ['title', 'directory', 'multiple', 'recursive', 'fileAccessMode']);
});

test('progress subscription: payloads in order until the end function is called', async () => {
  const handlers = new Set();
  const events = {
    async listen(name, handler) {
      assert.equal(name, 'model-download-progress');
      handlers.add(handler);
      return () => handlers.delete(handler);
    },
  };
  const bridge = createNativeBridge({ globalObject: nativeWindow(), loadInterfaces: async () => ({}), loadEvents: async () => events });
  await assert.rejects(bridge.onModelDownloadProgress('no'), (e) => e instanceof TypeError && e.message === 'Callback non valida');
  const seen = [];
  const stop = await bridge.onModelDownloadProgress((p) => seen.push(p.downloadedBytes));
  for (const n of [1, 2]) for (const h of handlers) h({ event: 'model-download-progress', id: n, payload: { downloadedBytes: n } });
  stop();
  for (const h of handlers) h({ payload: { downloadedBytes: 3 } });
  assert.deepEqual(seen, [1, 2]);
});

test('operating-system word', () => {
  const rows = [
    ['macos', 'mac'],
    ['MacIntel', 'mac'],
    ['windows', 'win'],
    ['Win32', 'win'],
    ['linux', 'linux'],
    ['Linux x86_64', 'linux'],
    ['', 'unknown'],
    [undefined, 'unknown'],
    ['FreeBSD', 'freebsd'],
    ['iOS', 'ios'],
  ];
  for (const [text, word] of rows) assert.equal(osWord(text), word, String(text));
});

test('getOS: the shell platform word, else the browser platform text', async () => {
  assert.equal(await bridgeOver(fakeShell({ platform: 'macos' })).bridge.getOS(), 'mac');
  const browser = (navigator) => bridgeOver(fakeShell(), { navigator }).bridge.getOS();
  assert.equal(await browser({ userAgentData: { platform: 'Windows' }, platform: 'Linux' }), 'win');
  assert.equal(await browser({ userAgentData: { platform: '' }, platform: 'MacIntel' }), 'mac');
  assert.equal(await browser({ userAgent: 'Mozilla/5.0 (X11; Linux x86_64)' }), 'linux');
  assert.equal(await browser({}), 'unknown');
});

test('getSystemInfo in the shell, with and without the native diagnostics', async () => {
  const diagnostics = { totalMemory: 16e9, availableMemory: 8e9, cpuModel: 'CPU X', cpuCount: 8 };
  const fake = fakeShell({ commands: { get_system_diagnostics: () => diagnostics } });
  const info = await bridgeOver(fake).bridge.getSystemInfo();
  assert.deepEqual(Object.keys(info), ['os', 'osVersion', 'architecture', 'totalMemory', 'availableMemory', 'cpuModel', 'cpuCount', 'memoryEstimated']);
  assert.deepEqual(info, { os: 'linux', osVersion: '6.1.0', architecture: 'x86_64', ...diagnostics, memoryEstimated: false });

  const log = recordingLog();
  const failing = fakeShell({ commands: {} });
  const degraded = await bridgeOver(failing, nativeWindow(), { log }).bridge.getSystemInfo();
  assert.deepEqual(degraded, { os: 'linux', osVersion: '6.1.0', architecture: 'x86_64', totalMemory: null, availableMemory: null, cpuModel: null, cpuCount: null, memoryEstimated: false });
  assert.deepEqual(log.lines, [['Diagnostica hardware nativa non disponibile:', 'Command get_system_diagnostics not found']]);

  const odd = fakeShell({ commands: { get_system_diagnostics: () => ({ totalMemory: '1', cpuModel: 3, cpuCount: Infinity }) } });
  const oddInfo = await bridgeOver(odd).bridge.getSystemInfo();
  assert.deepEqual([oddInfo.totalMemory, oddInfo.cpuModel, oddInfo.cpuCount], [null, null, null]);
});

test('getSystemInfo in a plain browser', async () => {
  const browser = (navigator) => bridgeOver(fakeShell(), { navigator }).bridge.getSystemInfo();
  assert.deepEqual(await browser({ platform: 'Linux x86_64', deviceMemory: 8, hardwareConcurrency: 4, userAgentData: { architecture: 'x86' } }), {
    os: 'linux',
    osVersion: null,
    architecture: 'x86',
    totalMemory: 8 * 1024 ** 3,
    availableMemory: null,
    cpuModel: null,
    cpuCount: 4,
    memoryEstimated: true,
  });
  const bare = await browser({});
  assert.deepEqual([bare.os, bare.architecture, bare.totalMemory, bare.cpuCount, bare.memoryEstimated], ['unknown', 'unknown', null, null, false]);
});
