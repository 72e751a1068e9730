// The settings dialog: "Impostazioni" opens it (focus on "Chiudi") and has the diagnostics
// refreshed; "Chiudi" or a click on its dimmed area closes it; once closed, the focus goes back to
// "Impostazioni". Its rows belong to the features they act for.
export function bindSettings(ctx, parts) {
  const { el, dialogs } = ctx;
  el.settingsBtn.addEventListener('click', () => {
    dialogs.openSettings();
    parts.refreshDiagnostics();
  });
  el.closeSettings.addEventListener('click', () => dialogs.closeSettings());
  el.settingsModal.addEventListener('click', (event) => {
    if (event.target === el.settingsModal) dialogs.closeSettings();
  });
  el.settingsModal.addEventListener('close', () => el.settingsBtn.focus());
}
