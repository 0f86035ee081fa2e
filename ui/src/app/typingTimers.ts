/** How long a typing flag lasts without a fresh "typing" event. */
export const TYPING_TIMEOUT_MS = 3_500;

/**
 * Per-peer typing flags that clear themselves: a true event (re)starts the peer's timer, a false
 * event clears the flag at once.
 */
export function createTypingTimers(setTyping: (peerId: string, typing: boolean) => void) {
  const timers = new Map<string, ReturnType<typeof setTimeout>>();
  return {
    onTyping(peerId: string, isTyping: boolean): void {
      setTyping(peerId, isTyping);
      const pending = timers.get(peerId);
      if (pending !== undefined) clearTimeout(pending);
      timers.delete(peerId);
      if (!isTyping) return;
      timers.set(
        peerId,
        setTimeout(() => {
          timers.delete(peerId);
          setTyping(peerId, false);
        }, TYPING_TIMEOUT_MS),
      );
    },
    cancelAll(): void {
      for (const timer of timers.values()) clearTimeout(timer);
      timers.clear();
    },
  };
}
