import i18next, { type i18n as I18n } from 'i18next';
import { initReactI18next } from 'react-i18next';
import en from './locales/en.json';
import tr from './locales/tr.json';
import { detectLanguage } from './language';

export const stringTables = { en, tr } as const;

/** The page's one i18n instance: both tables as the default namespace, English as the fallback. */
export function createI18n(): I18n {
  const instance = i18next.createInstance();
  void instance.use(initReactI18next).init({
    resources: { en: { translation: en }, tr: { translation: tr } },
    lng: detectLanguage(),
    fallbackLng: 'en',
    // React escapes text itself; the tables never produce markup.
    interpolation: { escapeValue: false },
    returnNull: false,
    initAsync: false,
  });
  return instance;
}

export { detectLanguage, setLanguage, type Language } from './language';
