// A fake shell for the native bridge: a folder tree, recorded commands and scripted replies.
import { join } from '../../frontend/src/shell/path.js';

const file = (name) => ({ name, isFile: true, isDirectory: false, isSymlink: false });
const dir = (name) => ({ name, isFile: false, isDirectory: true, isSymlink: false });
const link = (name) => ({ name, isFile: false, isDirectory: false, isSymlink: true });
export const entry = { file, dir, link };

// tree: folder path → entries; texts: file path → text; commands: name → (args) => reply.
export function fakeShell({ tree = {}, texts = {}, commands = {}, platform = 'linux', failListing = new Set() } = {}) {
  const calls = [];
  const record = (what) => calls.push(what);
  const shell = {
    core: {
      async invoke(cmd, args) {
        record(args === undefined ? [cmd] : [cmd, args]);
        const handler = commands[cmd];
        if (!handler) throw `Command ${cmd} not found`;
        return handler(args);
      },
    },
    path: {
      async join(...parts) {
        record(['join', ...parts]);
        return join(...parts);
      },
    },
    dialog: {
      async open(options) {
        record(['dialog', options]);
        return '/picked';
      },
    },
    fs: {
      async readDir(path) {
        record(['readDir', path]);
        if (failListing.has(path) || !(path in tree)) throw `failed to read directory ${path}: Permission denied (os error 13)`;
        return tree[path];
      },
      async readTextFile(path) {
        record(['read', path]);
        if (!(path in texts)) throw new Error(`No such file or directory (os error 2)`);
        return texts[path];
      },
      // Each file as readTextFile reads it (a test that replaces readTextFile changes both).
      async readTextFiles(paths) {
        const replies = [];
        for (const path of paths) {
          try {
            replies.push({ text: await shell.fs.readTextFile(path) });
          } catch (error) {
            replies.push({ error });
          }
        }
        return replies;
      },
    },
    os: { platform: () => platform, version: () => '6.1.0', arch: () => 'x86_64' },
  };
  return { shell, calls };
}

export function nativeWindow(extra = {}) {
  return { __VELT_INTERNALS__: Object.freeze({}), navigator: {}, ...extra };
}
