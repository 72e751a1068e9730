// The answer renderer, loaded the first time it is asked for rather than with the page: the
// Markdown renderer and the sanitiser are a script of their own, which the first screen does not
// need until it draws an answer.
//
// `load()` resolves to a renderMarkdown(text) function. `whenLoaded()` starts the load once and
// resolves when `render` can be called; a load that fails is logged and leaves `fallback` (the
// escaping renderer) in its place, so an answer is still shown, as text. `render(text)` before the
// load has finished throws: a caller awaits `whenLoaded()` first.
export function createDeferredRenderer({ load, fallback, log = console }) {
  let render = null;
  let loading = null;

  function whenLoaded() {
    if (loading === null) {
      loading = Promise.resolve()
        .then(load)
        .then(
          (fn) => {
            render = fn;
          },
          (error) => {
            log.error('Errore caricamento del renderer delle risposte:', error);
            render = fallback;
          },
        );
    }
    return loading;
  }

  return {
    loaded: () => render !== null,
    whenLoaded,
    render(text) {
      if (render === null) throw new Error('the answer renderer is not loaded yet');
      return render(text);
    },
  };
}
