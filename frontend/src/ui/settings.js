// The settings dialog: "Impostazioni" opens it (focus on "Chiudi") and has the diagnostics
// refreshed; "Chiudi" or a click on its dimmed area closes it; once closed, the focus goes back to
// "Impostazioni". Its rows belong to the features they act for. `diagnostics` gives
// `refreshDiagnostics()`.
export function createSettings(ctx, { diagnostics }) {
  const { el, dialogs } = ctx;
  function bind() {
    el.settingsBtn.addEventListener('click', () => {
      dialogs.openSettings();
      diagnostics.refreshDiagnostics();
    });
    el.closeSettings.addEventListener('click', () => dialogs.closeSettings());
    el.settingsModal.addEventListener('click', (event) => {
      if (event.target === el.settingsModal) dialogs.closeSettings();
    });
    el.settingsModal.addEventListener('close', () => el.settingsBtn.focus());
  }
  return { bind };
}
