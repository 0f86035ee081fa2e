// Local-storage keys of the page's own preferences (kept outside the vault, so they apply before
// a vault is open and survive locking). theme-init.js repeats the first two.
export const COLOR_SCHEME_KEY = 'quorvane-color-scheme';
export const CONTRAST_KEY = 'quorvane-contrast';
export const SOUND_KEY = 'quorvane-sound';
export const AUTO_LOCK_KEY = 'quorvane-autolock-mins';
export const LANGUAGE_KEY = 'quorvane-language';
