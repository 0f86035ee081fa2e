import { useCallback, useState } from 'react';

/** A user action's busy flag and error text: the error clears when the action starts again. */
export function useBusyAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = useCallback(async (action: () => Promise<void>, describeFailure?: (reason: unknown) => string) => {
    setBusy(true);
    setError(null);
    try {
      await action();
    } catch (reason) {
      setError(describeFailure ? describeFailure(reason) : typeof reason === 'string' ? reason : String(reason));
    } finally {
      setBusy(false);
    }
  }, []);
  return { busy, error, setError, run };
}
