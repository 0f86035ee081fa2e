import { useCallback, useEffect, useRef, useState } from 'react';

/**
 * A value that shows for a moment after `flash` and then returns to null, such as the "copied"
 * check of a copy button. The pending timer ends with the component.
 */
export function useFlash<T = true>(durationMs: number) {
  const [value, setValue] = useState<T | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const flash = useCallback(
    (next: T) => {
      clearTimeout(timer.current);
      setValue(() => next);
      timer.current = setTimeout(() => setValue(null), durationMs);
    },
    [durationMs],
  );
  return [value, flash] as const;
}
