// One segmenter for every name: making one costs more than segmenting a name with it.
const graphemes = new Intl.Segmenter(undefined, { granularity: 'grapheme' });

/**
 * The first two characters of a name as a person sees them (an emoji with its modifiers or joined
 * parts is one), upper-cased for an avatar.
 */
export function avatarLetters(name: string): string {
  const segments = graphemes.segment(name.trim());
  let letters = '';
  let count = 0;
  for (const { segment } of segments) {
    if (count === 2) break;
    letters += segment;
    count += 1;
  }
  return letters.toUpperCase();
}
