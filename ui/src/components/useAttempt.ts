import { useCallback } from 'react';
import { failureText } from '../attachments/attachmentFiles';

/** Runs a pane's action, showing its failure text in the pane's error box instead of dropping it. */
export function useAttempt(setError: (text: string | null) => void) {
  return useCallback(
    async (action: () => Promise<unknown>): Promise<void> => {
      setError(null);
      try {
        await action();
      } catch (reason) {
        setError(failureText(reason));
      }
    },
    [setError],
  );
}
