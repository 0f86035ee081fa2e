import { describe, expect, it } from 'vitest';
import { avatarLetters } from './avatarLetters';

describe('avatar letters', () => {
  it.each([
    ['ada lovelace', 'AD'],
    ['👩‍💻 Ada', '👩‍💻 '],
    ['👍🏽👍', '👍🏽👍'],
    ['🇹🇷x', '🇹🇷X'],
    ['  b', 'B'],
    ['', ''],
  ])('takes whole characters of %j', (name, letters) => {
    expect(avatarLetters(name)).toBe(letters);
  });
});
