import type { i18n as I18n } from 'i18next';
import { LANGUAGE_KEY } from '../prefs/keys';
import { readStored, writeStored } from '../prefs/storage';

export type Language = 'tr' | 'en';

/** The stored language, else the browser's ("tr" for any Turkish locale, otherwise "en"). */
export function detectLanguage(): Language {
  const stored = readStored(LANGUAGE_KEY);
  if (stored === 'tr' || stored === 'en') return stored;
  const browser = (typeof navigator !== 'undefined' && navigator.language ? navigator.language : 'en').toLowerCase();
  return browser.startsWith('tr') ? 'tr' : 'en';
}

/** Switches the texts, remembers the choice and marks the document's language. */
export function setLanguage(i18n: I18n, language: Language): void {
  void i18n.changeLanguage(language);
  writeStored(LANGUAGE_KEY, language);
  document.documentElement.setAttribute('lang', language);
}
