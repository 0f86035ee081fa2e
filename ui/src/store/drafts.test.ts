import { describe, expect, it } from 'vitest';
import { withReturnedText } from './drafts';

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
