import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  applyColorScheme,
  applyHighContrast,
  isSoundEnabled,
  loadAutoLockMinutes,
  loadColorScheme,
  loadHighContrast,
  saveAutoLockMinutes,
  setSoundEnabled,
} from './preferences';
import { formatCountdown } from './countdown';

function colorSchemeMeta(): HTMLMetaElement {
  return document.querySelector('meta[name="color-scheme"]') as HTMLMetaElement;
}

beforeEach(() => {
  document.head.innerHTML = '<meta name="color-scheme" content="light dark">';
  document.documentElement.removeAttribute('data-theme');
  document.documentElement.removeAttribute('data-contrast');
});

describe('stored preferences', () => {
  it('defaults when nothing is stored', () => {
    expect(loadAutoLockMinutes()).toBe(0);
    expect(isSoundEnabled()).toBe(true);
    expect(loadColorScheme()).toBe('system');
    expect(loadHighContrast()).toBe(false);
  });

  it.each([
    ['-5', 0],
    ['abc', 0],
    ['Infinity', 0],
    ['15', 15],
    ['2.5', 2.5],
  ])('reads auto-lock %s as %s', (stored, minutes) => {
    localStorage.setItem('quorvane-autolock-mins', stored);
    expect(loadAutoLockMinutes()).toBe(minutes);
  });

  it('saves auto-lock minutes and removes the key for 0', () => {
    saveAutoLockMinutes(30);
    expect(localStorage.getItem('quorvane-autolock-mins')).toBe('30');
    saveAutoLockMinutes(0);
    expect(localStorage.getItem('quorvane-autolock-mins')).toBeNull();
  });

  it.each([
    ['off', false],
    ['on', true],
    ['OFF', true],
    ['', true],
  ])('reads sound %j as %s', (stored, on) => {
    localStorage.setItem('quorvane-sound', stored);
    expect(isSoundEnabled()).toBe(on);
  });

  it('stores sound as on or off', () => {
    setSoundEnabled(false);
    expect(localStorage.getItem('quorvane-sound')).toBe('off');
    setSoundEnabled(true);
    expect(localStorage.getItem('quorvane-sound')).toBe('on');
  });

  it.each([
    ['dark', 'dark'],
    ['light', 'light'],
    ['blue', 'system'],
    ['system', 'system'],
  ])('reads colour scheme %s as %s', (stored, scheme) => {
    localStorage.setItem('quorvane-color-scheme', stored);
    expect(loadColorScheme()).toBe(scheme);
  });

  it('behaves as if nothing were stored when storage is refused', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    expect(loadAutoLockMinutes()).toBe(0);
    expect(isSoundEnabled()).toBe(true);
    expect(loadColorScheme()).toBe('system');
    expect(() => applyColorScheme('dark')).not.toThrow();
    expect(colorSchemeMeta().content).toBe('dark');
  });
});

describe('applying the theme', () => {
  it('forces a scheme on the meta element and the root, and follows the system again for "system"', () => {
    applyColorScheme('dark');
    expect(colorSchemeMeta().content).toBe('dark');
    expect(document.documentElement.dataset.theme).toBe('dark');
    expect(localStorage.getItem('quorvane-color-scheme')).toBe('dark');

    applyColorScheme('light');
    expect(colorSchemeMeta().content).toBe('light');
    expect(document.documentElement.dataset.theme).toBe('light');

    applyColorScheme('system');
    expect(colorSchemeMeta().content).toBe('light dark');
    expect(document.documentElement.hasAttribute('data-theme')).toBe(false);
    expect(localStorage.getItem('quorvane-color-scheme')).toBeNull();
  });

  it('switches high contrast on the root element', () => {
    applyHighContrast(true);
    expect(document.documentElement.dataset.contrast).toBe('high');
    expect(localStorage.getItem('quorvane-contrast')).toBe('high');
    applyHighContrast(false);
    expect(document.documentElement.hasAttribute('data-contrast')).toBe(false);
    expect(localStorage.getItem('quorvane-contrast')).toBeNull();
  });
});

describe('countdown', () => {
  const now = 1_000_000;
  it.each([
    [59_200, '1m'],
    [59_000, '59s'],
    [61_000, '2m'],
    [3_601_000, '2h'],
    [86_400_000, '1d'],
    [86_401_000, '2d'],
    [-5_000, '0s'],
  ])('%s ms left reads %s', (left, text) => {
    expect(formatCountdown(now + left, now)).toBe(text);
  });
});
