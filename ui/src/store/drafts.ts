// What a composer's draft becomes when a text it sent comes back: the send failed, so the text is
// the user's again, and nothing typed since may be lost.

/** The draft `current` with the text `returned` of a failed send in front of what was typed since. */
export function withReturnedText(current: string, returned: string): string {
  if (returned.trim() === '') return current;
  if (current.trim() === '') return returned;
  return `${returned}\n${current}`;
}

/** Where the text of an edit in progress waits while its row is not drawn (ids are unique across scopes). */
export const editDraftKey = (messageId: string) => `edit:${messageId}`;
