// A fake of the shell's injected object for the page modules' tests: each command name maps to a
// handler; calls are recorded in order. Rejections are plain texts, as the real bridge gives them.
export function installFakeShell(handlers = {}, os = undefined) {
  const calls = [];
  const internals = {
    invoke: async (name, args) => {
      calls.push([name, args]);
      const handler = handlers[name];
      if (!handler) throw `Command ${name} not found`;
      return handler(args);
    },
  };
  if (os) internals.os = os;
  globalThis.window = { __VELT_INTERNALS__: Object.freeze(internals) };
  return calls;
}

export function removeFakeShell() {
  delete globalThis.window;
}

export const base64 = (text) => Buffer.from(text, 'utf8').toString('base64');
export const base64Bytes = (bytes) => Buffer.from(bytes).toString('base64');
