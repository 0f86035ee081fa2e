import { AUTO_LOCK_KEY, COLOR_SCHEME_KEY, CONTRAST_KEY, SOUND_KEY } from './keys';
import { readStored, removeStored, writeStored } from './storage';

export type ColorScheme = 'system' | 'light' | 'dark';

/** Auto-lock choices in minutes offered by the settings dialog (0 = never). */
export const AUTO_LOCK_CHOICES = [0, 5, 15, 30, 60] as const;

/** Disappearing-message timer choices in seconds (0 = off). */
export const DISAPPEARING_TIMER_CHOICES = [0, 30, 300, 3_600, 86_400, 604_800] as const;

export function loadAutoLockMinutes(): number {
  const minutes = Number(readStored(AUTO_LOCK_KEY) ?? '0');
  return Number.isFinite(minutes) && minutes >= 0 ? minutes : 0;
}

export function saveAutoLockMinutes(minutes: number): void {
  if (!(minutes > 0)) removeStored(AUTO_LOCK_KEY);
  else writeStored(AUTO_LOCK_KEY, String(minutes));
}

export function isSoundEnabled(): boolean {
  return readStored(SOUND_KEY) !== 'off';
}

export function setSoundEnabled(on: boolean): void {
  writeStored(SOUND_KEY, on ? 'on' : 'off');
}

export function loadColorScheme(): ColorScheme {
  const stored = readStored(COLOR_SCHEME_KEY);
  return stored === 'dark' || stored === 'light' ? stored : 'system';
}

export function loadHighContrast(): boolean {
  return readStored(CONTRAST_KEY) === 'high';
}

/**
 * Shows the scheme on the document: the colour-scheme meta element for native controls, and the
 * root's data-theme attribute, which the stylesheet's palettes select on (absent = follow the system).
 */
export function showColorScheme(scheme: ColorScheme): void {
  const meta = document.querySelector('meta[name="color-scheme"]');
  meta?.setAttribute('content', scheme === 'system' ? 'light dark' : scheme);
  if (scheme === 'system') document.documentElement.removeAttribute('data-theme');
  else document.documentElement.setAttribute('data-theme', scheme);
}

export function applyColorScheme(scheme: ColorScheme): void {
  showColorScheme(scheme);
  if (scheme === 'system') removeStored(COLOR_SCHEME_KEY);
  else writeStored(COLOR_SCHEME_KEY, scheme);
}

export function applyHighContrast(on: boolean): void {
  if (on) {
    document.documentElement.setAttribute('data-contrast', 'high');
    writeStored(CONTRAST_KEY, 'high');
  } else {
    document.documentElement.removeAttribute('data-contrast');
    removeStored(CONTRAST_KEY);
  }
}

/** The scheme stored by another document of the same origin (the page's "storage" listener). */
export function colorSchemeFromStoredValue(value: string | null): ColorScheme {
  return value === 'light' || value === 'dark' ? value : 'system';
}
