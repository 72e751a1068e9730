// The page modules for files, paths, the dialog and the operating-system facts.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';

import { readDir, readTextFile, readTextFiles } from '../../frontend/src/shell/fs.js';
import { join } from '../../frontend/src/shell/path.js';
import { open } from '../../frontend/src/shell/dialog.js';
import { platform, version, arch, family, type } from '../../frontend/src/shell/os.js';
import { installFakeShell, removeFakeShell, base64, base64Bytes } from './shell_fake.mjs';

afterEach(removeFakeShell);

test('readDir passes the path and gives the entries as the shell lists them', async () => {
  const entries = [
    { name: 'b.md', isFile: true, isDirectory: false, isSymlink: false },
    { name: 'link', isFile: false, isDirectory: false, isSymlink: true },
  ];
  const calls = installFakeShell({ 'plugin:fs|read_dir': () => entries });
  assert.deepEqual(await readDir('/home/u/docs'), entries);
  assert.deepEqual(calls, [['plugin:fs|read_dir', { path: '/home/u/docs' }]]);
});

test('readTextFile decodes the Base64 bytes as UTF-8, bad bytes as U+FFFD', async () => {
  installFakeShell({ 'plugin:fs|read_text_file': ({ path }) => (path.endsWith('ok.txt') ? base64('città ✓') : base64Bytes([0x61, 0xff, 0x62])) });
  assert.equal(await readTextFile('/d/ok.txt'), 'città ✓');
  assert.equal(await readTextFile('/d/bad.txt'), 'a\uFFFDb');
});

test('readTextFiles names the held digests and gives each reply its digest, a held text none', async () => {
  const replies = [
    { ok: true, text: 'alfa', sha256: 'a'.repeat(64) },
    { ok: true, unchanged: true, sha256: 'b'.repeat(64) },
    { ok: false, error: 'forbidden path: /etc/x' },
  ];
  const calls = installFakeShell({ 'plugin:fs|read_text_file': () => replies });
  assert.deepEqual(await readTextFiles(['/d/a.txt', '/d/b.txt', '/etc/x'], [null, 'b'.repeat(64), null]), [
    { text: 'alfa', sha256: 'a'.repeat(64) },
    { unchanged: true, sha256: 'b'.repeat(64) },
    { error: 'forbidden path: /etc/x' },
  ]);
  await readTextFiles(['/d/a.txt']);
  assert.deepEqual(calls, [
    ['plugin:fs|read_text_file', { paths: ['/d/a.txt', '/d/b.txt', '/etc/x'], held: [null, 'b'.repeat(64), null] }],
    ['plugin:fs|read_text_file', { paths: ['/d/a.txt'] }],
  ]);
});

test('a refused path rejects with the shell text', async () => {
  installFakeShell({
    'plugin:fs|read_dir': ({ path }) => {
      throw `forbidden path: ${path}`;
    },
  });
  await assert.rejects(readDir('/etc'), (e) => e === 'forbidden path: /etc');
});

test('join uses "/", collapses repeated separators and keeps ".."', async () => {
  assert.equal(await join('/home/u/docs/', 'a.txt'), '/home/u/docs/a.txt');
  assert.equal(await join('/home/u/docs', 'sub'), '/home/u/docs/sub');
  assert.equal(await join('/a', '../b'), '/a/../b');
  assert.equal(await join('/', 'x'), '/x');
});

test('open passes the options and gives what the shell answers', async () => {
  const options = { title: 'Seleziona cartella Knowledge', directory: true, multiple: false, recursive: true, fileAccessMode: 'scoped' };
  const calls = installFakeShell({ 'plugin:dialog|open': () => '/home/u/docs' });
  assert.equal(await open(options), '/home/u/docs');
  assert.deepEqual(calls, [['plugin:dialog|open', { options }]]);
  installFakeShell({ 'plugin:dialog|open': () => null });
  assert.equal(await open(options), null);
});

test('the operating-system facts are read synchronously from the injected object', () => {
  installFakeShell({}, { platform: 'linux', version: '6.1.0', arch: 'x86_64', family: 'unix', osType: 'linux', exeExtension: '', eol: '\n' });
  assert.equal(platform(), 'linux');
  assert.equal(version(), '6.1.0');
  assert.equal(arch(), 'x86_64');
  assert.equal(family(), 'unix');
  assert.equal(type(), 'linux');
  removeFakeShell();
  assert.throws(() => platform());
});
