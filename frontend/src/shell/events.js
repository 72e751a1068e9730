// Page module of the shell: events sent by the back end. `listen` resolves with a function that
// removes the handler; the handler receives { event, id, payload }.
import { internals } from './core.js';

export async function listen(event, handler) {
  const shell = internals();
  if (!shell) throw 'Interfaccia nativa non disponibile';
  return shell.listen(event, handler);
}
