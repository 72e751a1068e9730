// Fixed values of the page shell.
export const APP_VERSION = '0.9.9-beta.1';
export const APP_CHANNEL = 'BETA';
// Earlier messages sent with a request (the Inspector shows it as the limit).
export const HISTORY_LIMIT = 4;
// Widths at or below which the sidebar and the Inspector become drawers.
export const NARROW_WIDTH = 768;
export const MEDIUM_WIDTH = 1180;
export const TOAST_MS = 2200;
// The longest pause between the two clicks of a double click (the desktops' own setting is
// 400 or 500 ms; the page cannot read it).
export const DOUBLE_CLICK_MS = 500;
