// What a composer's draft becomes once the text it sent is confirmed: the send is slow enough over
// a distant relay for the user to keep typing, so only the sent text leaves the box.

/**
 * The draft `current` without the text `sent` that left it: the first place it still stands is cut
 * out and everything typed around it stays. A draft changed inside the sent text is left whole; the
 * user sees the message in the list and decides.
 */
export function withoutSentText(current: string, sent: string): string {
  if (sent === '') return current;
  const at = current.indexOf(sent);
  if (at < 0) return current;
  const rest = current.slice(0, at) + current.slice(at + sent.length);
  return rest.trim() === '' ? '' : rest;
}

/** Where the text of an edit in progress waits while its row is not drawn (ids are unique across scopes). */
export const editDraftKey = (messageId: string) => `edit:${messageId}`;
