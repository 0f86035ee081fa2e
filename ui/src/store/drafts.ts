// What a composer's draft becomes when a text it sent comes back: the send failed, so the text is
// the user's again, and nothing typed since may be lost.

/** The draft `current` with the text `returned` of a failed send in front of what was typed since. */
export function withReturnedText(current: string, returned: string): string {
  if (returned.trim() === '') return current;
  if (current.trim() === '') return returned;
  return `${returned}\n${current}`;
}

/** A draft after the failed text `returned` comes back, and the failed texts now at its head. */
export interface DraftWithReturned {
  text: string;
  head: string;
}

/**
 * The draft `current` after the failed text `returned` comes back. Sends fail in the order they were
 * typed, so the texts that came back before (`head`) stay first while they still head the draft,
 * then `returned`, then what was typed since.
 */
export function withReturnedInOrder(current: string, head: string, returned: string): DraftWithReturned {
  const headsDraft = head !== '' && (current === head || current.startsWith(`${head}\n`));
  if (!headsDraft) return { text: withReturnedText(current, returned), head: returned };
  const newHead = withReturnedText(returned, head);
  return { text: withReturnedText(current.slice(head.length + 1), newHead), head: newHead };
}

/** Where the text of an edit in progress waits while its row is not drawn (ids are unique across scopes). */
export const editDraftKey = (messageId: string) => `edit:${messageId}`;
