// Composition root of the page: wires the stores, the bridge and the views together.
// The page's parts are added here as they are built.
export function boot() {
  return document.getElementById('app');
}

boot();
