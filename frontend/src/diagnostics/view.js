// The beta diagnostics in the settings dialog: "Aggiorna" and "Copia diagnostica". The settings
// dialog refreshes them each time it opens (ui/settings.js).
export function bindDiagnostics(ctx, parts) {
  const { el } = ctx;
  el.refreshDiagnostics.addEventListener('click', () => parts.refreshDiagnostics());
  el.copyDiagnostics.addEventListener('click', () => parts.copyDiagnostics());
}
