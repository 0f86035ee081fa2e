// The light markup of message bodies. Bodies stay plain text everywhere else (editing, copying,
// search, transcripts); this only decides how a body is shown.

export type Segment =
  | { kind: 'text'; offset: number; content: string }
  | { kind: 'code'; offset: number; language: string; content: string };

export type InlineToken =
  | { kind: 'plain'; text: string }
  | { kind: 'code' | 'spoiler' | 'strike' | 'bold' | 'italic' | 'mention'; text: string }
  | { kind: 'link'; url: string; trailing: string };

const FENCE = /```([A-Za-z0-9_+-]*)\n?([\s\S]*?)```/g;

/** Splits a body into text stretches and fenced code blocks, left to right, without overlap. */
export function splitSegments(body: string): Segment[] {
  const segments: Segment[] = [];
  let last = 0;
  for (const match of body.matchAll(FENCE)) {
    const start = match.index;
    if (start > last) segments.push({ kind: 'text', offset: last, content: body.slice(last, start) });
    const content = (match[2] ?? '').replace(/\n$/, '');
    segments.push({ kind: 'code', offset: start, language: match[1] ?? '', content });
    last = start + match[0].length;
  }
  if (last < body.length) segments.push({ kind: 'text', offset: last, content: body.slice(last) });
  return segments;
}

// One pattern, seven alternatives tried in this order at each position; no token spans a line.
const INLINE = new RegExp(
  [
    '`([^`\\n]+)`',
    '\\|\\|([^|\\n]+)\\|\\|',
    '~~([^~\\n]+)~~',
    '\\*\\*([^*\\n]+)\\*\\*',
    '\\*([^*\\n]+)\\*',
    '(https?:\\/\\/[^\\s<>()]+)',
    '(@[A-Za-z0-9_.\\-\\u00C0-\\u024F]{2,28})',
  ].join('|'),
  'g',
);

const KINDS = ['code', 'spoiler', 'strike', 'bold', 'italic', 'link', 'mention'] as const;
const TRAILING_PUNCTUATION = /[.,;:!?]+$/;

/** The inline tokens of one text segment. */
export function tokenizeInline(text: string): InlineToken[] {
  const tokens: InlineToken[] = [];
  let last = 0;
  for (const match of text.matchAll(INLINE)) {
    if (match.index > last) tokens.push({ kind: 'plain', text: text.slice(last, match.index) });
    last = match.index + match[0].length;
    const group = match.findIndex((g, i) => i > 0 && g !== undefined);
    const kind = KINDS[group - 1]!;
    const inner = match[group]!;
    if (kind === 'link') {
      const trailing = TRAILING_PUNCTUATION.exec(inner)?.[0] ?? '';
      const url = inner.slice(0, inner.length - trailing.length);
      // "http://" followed only by punctuation leaves no address: show it as it was typed.
      if (url.length > url.indexOf('//') + 2) tokens.push({ kind: 'link', url, trailing });
      else tokens.push({ kind: 'plain', text: inner });
    } else {
      tokens.push({ kind, text: inner });
    }
  }
  if (last < text.length) tokens.push({ kind: 'plain', text: text.slice(last) });
  return tokens;
}
