import { describe, expect, it } from 'vitest';
import { withReturnedInOrder, withReturnedText } from './drafts';

describe('a draft a failed send gives its text back to', () => {
  it.each([
    ['nothing typed since', '', '  hello  ', '  hello  '],
    ['typed since', 'there', 'hello', 'hello\nthere'],
    ['only blanks typed since', '  ', 'hello', 'hello'],
    ['a blank text comes back', 'there', ' ', 'there'],
  ])('%s', (_case, current, returned, draft) => {
    expect(withReturnedText(current, returned)).toBe(draft);
  });
});

describe('a second failed text', () => {
  it.each([
    ['goes after the first while it heads the draft', 'first\nlater', 'first', 'first\nsecond\nlater'],
    ['goes after the first when nothing was typed since', 'first', 'first', 'first\nsecond'],
    ['goes first once the user changed the first', 'first!\nlater', 'first', 'second\nfirst!\nlater'],
  ])('%s', (_case, current, head, draft) => {
    expect(withReturnedInOrder(current, head, 'second').text).toBe(draft);
  });
});
