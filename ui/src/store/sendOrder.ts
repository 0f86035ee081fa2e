/**
 * Keeps a conversation's sends in the order they were made: each reaches the program once the one
 * before it has answered (a send answers as soon as its message is stored), while sends to other
 * conversations go side by side. A failed send does not hold back the next.
 */
export function createSendOrder(): <T>(conversation: string, send: () => Promise<T>) => Promise<T> {
  const lastSendOf = new Map<string, Promise<unknown>>();
  return <T>(conversation: string, send: () => Promise<T>): Promise<T> => {
    const sent = (lastSendOf.get(conversation) ?? Promise.resolve()).then(send, send);
    const settled = sent.catch(() => {});
    lastSendOf.set(conversation, settled);
    void settled.then(() => {
      if (lastSendOf.get(conversation) === settled) lastSendOf.delete(conversation);
    });
    return sent;
  };
}
