// Theme: "light", "dark" or "system" (the system colour scheme decides). Collaborators: the root
// element, the preferences store, matchMedia, the settings options and the theme button, toast.
const THEMES = new Set(['light', 'dark', 'system']);
const GLYPHS = { dark: '☾', light: '☀', system: '◐' };
const NOTICES = { system: 'Tema di sistema', light: 'Tema chiaro', dark: 'Tema scuro' };
const DARK_QUERY = '(prefers-color-scheme: dark)';

export function validTheme(preference) {
  return THEMES.has(preference) ? preference : 'system';
}

export function resolveTheme(preference, systemDark) {
  const valid = validTheme(preference);
  if (valid !== 'system') return valid;
  return systemDark ? 'dark' : 'light';
}

export function nextTheme(preference) {
  if (preference === 'system') return 'light';
  if (preference === 'light') return 'dark';
  return 'system';
}

export function themeNotice(preference) {
  return NOTICES[preference];
}

export function createTheme({ root, prefs, matchMedia, options, button, toast, log = console }) {
  const query = matchMedia(DARK_QUERY);

  function apply(preference) {
    const valid = validTheme(preference);
    root.dataset.theme = resolveTheme(valid, query.matches);
    root.dataset.themePreference = valid;
    for (const option of options) {
      const active = option.dataset.theme === valid;
      option.classList.toggle('active', active);
      option.setAttribute('aria-pressed', active ? 'true' : 'false');
    }
    button.textContent = GLYPHS[valid];
    // The store does not catch a failed write; the theme stays applied.
    const failed = (error) => log.error('Errore salvataggio tema:', error);
    try {
      Promise.resolve(prefs.setTheme(valid)).catch(failed);
    } catch (error) {
      failed(error);
    }
    return valid;
  }

  async function applyStored() {
    return apply(await prefs.getTheme());
  }

  function followSystem() {
    query.addEventListener('change', async () => {
      if ((await prefs.getTheme()) === 'system') apply('system');
    });
  }

  async function cycle() {
    const next = nextTheme(await prefs.getTheme());
    apply(next);
    toast(themeNotice(next));
  }

  function choose(preference) {
    const applied = apply(preference);
    toast(themeNotice(applied));
  }

  return { apply, applyStored, followSystem, cycle, choose };
}

// The theme button cycles; each settings option applies its own value.
export function bindTheme(ctx) {
  const { el, theme } = ctx;
  el.themeBtn.addEventListener('click', () => theme.cycle());
  for (const option of el.settingsModal.querySelectorAll('[data-theme]')) {
    option.addEventListener('click', () => theme.choose(option.dataset.theme));
  }
}
