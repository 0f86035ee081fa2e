import type { SpaceMemberDto } from '../native/types';

export const MAX_MENTION_SUGGESTIONS = 5;

// "@" at the end of the draft, after its start or a blank, with up to 24 name characters.
const TRAILING_MENTION = /(^|\s)@([A-Za-z0-9_.\-\u00C0-\u024F]{0,24})$/u;

/** The typed part of a mention being written at the end of the draft, or null. */
export function typedMention(draft: string): string | null {
  const match = TRAILING_MENTION.exec(draft);
  return match ? (match[2] ?? '') : null;
}

/** Members whose name contains the typed part, in member order, at most five. */
export function mentionSuggestions(draft: string, members: readonly SpaceMemberDto[]): SpaceMemberDto[] {
  const typed = typedMention(draft);
  if (typed === null) return [];
  const needle = typed.toLowerCase();
  return members.filter((m) => m.display_name.toLowerCase().includes(needle)).slice(0, MAX_MENTION_SUGGESTIONS);
}

/** The draft with its trailing mention replaced by the member's name (blanks as "_") and a space. */
export function insertMention(draft: string, member: SpaceMemberDto): string {
  const typed = typedMention(draft);
  if (typed === null) return draft;
  const head = draft.slice(0, draft.length - typed.length - 1);
  return `${head}@${member.display_name.trim().replace(/\s+/g, '_')} `;
}
