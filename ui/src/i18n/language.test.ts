import { afterEach, describe, expect, it, vi } from 'vitest';
import { createI18n, detectLanguage, setLanguage } from '.';

afterEach(() => {
  document.documentElement.setAttribute('lang', 'tr');
});

describe('language', () => {
  it.each([
    ['tr-TR', 'tr'],
    ['TR', 'tr'],
    ['de-DE', 'en'],
    ['', 'en'],
  ])('browser language %j starts the page in %s', (browser, language) => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue(browser);
    expect(detectLanguage()).toBe(language);
  });

  it('prefers a stored language and ignores an unknown one', () => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('tr-TR');
    localStorage.setItem('quorvane-language', 'en');
    expect(detectLanguage()).toBe('en');
    localStorage.setItem('quorvane-language', 'de');
    expect(detectLanguage()).toBe('tr');
  });

  it('switches the texts, stores the choice and marks the document', () => {
    localStorage.setItem('quorvane-language', 'en');
    const i18n = createI18n();
    expect(i18n.t('app.subtitle')).toBe('Zero-Knowledge End-to-End Encrypted Messenger');
    setLanguage(i18n, 'tr');
    expect(i18n.t('app.subtitle')).toBe('Sıfır-Bilgili Uçtan Uca Şifreli İletişim');
    expect(localStorage.getItem('quorvane-language')).toBe('tr');
    expect(document.documentElement.lang).toBe('tr');
    setLanguage(i18n, 'en');
    expect(document.documentElement.lang).toBe('en');
  });

  it('inserts placeholder values as plain text, never as markup', () => {
    const i18n = createI18n();
    i18n.addResource('en', 'translation', 'test.hello', 'Hi {{name}}');
    void i18n.changeLanguage('en');
    expect(i18n.t('test.hello', { name: '<b>x</b>' })).toBe('Hi <b>x</b>');
  });
});
