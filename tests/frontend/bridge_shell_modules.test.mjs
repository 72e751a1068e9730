// The native bridge with its real loader over the shell's page modules (core, path, dialog, fs,
// os), the internals object faked on a global window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createNativeBridge } from '../../frontend/src/bridge/native-bridge.js';

const b64 = (text) => Buffer.from(text, 'utf8').toString('base64');

test('the real page modules: OS facts, dialog, listing and reading through invoke', async () => {
  const calls = [];
  const files = { '/kb/a.txt': b64('città'), '/kb/sub/b.md': Buffer.from([0x61, 0xff]).toString('base64') };
  const tree = {
    '/kb/': [
      { name: 'a.txt', isFile: true, isDirectory: false, isSymlink: false },
      { name: 'sub', isFile: false, isDirectory: true, isSymlink: false },
    ],
    '/kb/sub': [{ name: 'b.md', isFile: true, isDirectory: false, isSymlink: false }],
  };
  const win = {
    navigator: {},
    __VELT_INTERNALS__: Object.freeze({
      os: { platform: 'linux', version: '6.1.0', arch: 'aarch64' },
      async invoke(cmd, args) {
        calls.push(cmd);
        if (cmd === 'plugin:fs|read_dir') return tree[args.path];
        if (cmd === 'plugin:fs|read_text_file' && args.paths) {
          const text = (p) => new TextDecoder().decode(Buffer.from(files[p], 'base64'));
          return args.paths.map((p) => (p in files ? { ok: true, text: text(p) } : { ok: false, error: `failed to read file ${p}: No such file or directory (os error 2)` }));
        }
        if (cmd === 'plugin:fs|read_text_file') return files[args.path];
        if (cmd === 'plugin:dialog|open') return args.options.title;
        if (cmd === 'get_system_diagnostics') return { totalMemory: 1, availableMemory: 2, cpuModel: 'X', cpuCount: 3 };
        throw `Command ${cmd} not found`;
      },
    }),
  };
  globalThis.window = win;
  try {
    const bridge = createNativeBridge({ globalObject: win });
    assert.equal(await bridge.getOS(), 'linux');
    assert.equal((await bridge.getSystemInfo()).architecture, 'aarch64');
    assert.equal(await bridge.selectKnowledgeFolder(), 'Seleziona cartella Knowledge');
    const { files: read, errors } = await bridge.readKnowledgeFiles('/kb/');
    assert.deepEqual(errors, []);
    assert.deepEqual(read, [
      { path: '/kb/a.txt', relativePath: 'a.txt', name: 'a.txt', text: 'città' },
      { path: '/kb/sub/b.md', relativePath: 'sub/b.md', name: 'b.md', text: 'a\uFFFD' },
    ]);
    await assert.rejects(bridge.getManagedModels(), (e) => e === 'Command get_managed_models not found');
    tree['/kb/sub'].push({ name: 'gone.txt', isFile: true, isDirectory: false, isSymlink: false });
    const again = await bridge.readKnowledgeFiles('/kb/');
    assert.deepEqual(again.errors, [{ name: 'gone.txt', message: 'failed to read file /kb/sub/gone.txt: No such file or directory (os error 2)' }]);
    assert.deepEqual(again.files, read);
  } finally {
    delete globalThis.window;
  }
});
