import { beforeEach, describe, expect, it, vi } from 'vitest';
import source from '../../public/theme-init.js?raw';

// The script that runs before the first paint is plain JavaScript served as a public file.
const runThemeInit = new Function(source) as () => void;

function metaContent(): string | null {
  return document.querySelector('meta[name="color-scheme"]')?.getAttribute('content') ?? null;
}

beforeEach(() => {
  document.head.innerHTML = '<meta name="color-scheme" content="light dark">';
  document.documentElement.removeAttribute('data-theme');
  document.documentElement.removeAttribute('data-contrast');
});

describe('theme script before the first paint', () => {
  it.each([
    [null, 'light dark', undefined],
    ['dark', 'dark', 'dark'],
    ['light', 'light', 'light'],
    ['purple', 'light dark', undefined],
  ])('stored scheme %s gives meta %s', (stored, content, theme) => {
    if (stored !== null) localStorage.setItem('quorvane-color-scheme', stored);
    runThemeInit();
    expect(metaContent()).toBe(content);
    expect(document.documentElement.dataset.theme).toBe(theme);
  });

  it('switches high contrast on only for "high"', () => {
    localStorage.setItem('quorvane-contrast', 'high');
    runThemeInit();
    expect(document.documentElement.dataset.contrast).toBe('high');
    document.documentElement.removeAttribute('data-contrast');
    localStorage.setItem('quorvane-contrast', 'on');
    runThemeInit();
    expect(document.documentElement.hasAttribute('data-contrast')).toBe(false);
  });

  it('swallows refused storage and leaves the system scheme', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    expect(() => runThemeInit()).not.toThrow();
    expect(metaContent()).toBe('light dark');
  });
});
