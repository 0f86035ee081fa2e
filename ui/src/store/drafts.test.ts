import { describe, expect, it } from 'vitest';
import { withoutSentText } from './drafts';

describe('a draft after its text was sent', () => {
  it.each([
    ['nothing typed since', 'hello', 'hello', ''],
    ['typed after it', 'hello there', 'hello', ' there'],
    ['typed before it', 'oh hello', 'hello', 'oh '],
    ['only a line break since', 'hello\n', 'hello', ''],
    ['changed inside the sent text', 'helo there', 'hello', 'helo there'],
    ['emptied meanwhile', '', 'hello', ''],
  ])('%s', (_case, current, sent, left) => {
    expect(withoutSentText(current, sent)).toBe(left);
  });
});
