import { useEffect, useState } from 'react';

function secondsUntil(endMs: number): number {
  return Math.max(0, Math.ceil((endMs - Date.now()) / 1000));
}

/** Whole seconds left until `endMs`, ticking every second down to 0; 0 and no timer while it is null. */
export function useSecondsLeft(endMs: number | null): number {
  const [left, setLeft] = useState(() => (endMs === null ? 0 : secondsUntil(endMs)));
  useEffect(() => {
    if (endMs === null) {
      setLeft(0);
      return;
    }
    setLeft(secondsUntil(endMs));
    const timer = setInterval(() => {
      const now = secondsUntil(endMs);
      setLeft(now);
      if (now === 0) clearInterval(timer);
    }, 1000);
    return () => clearInterval(timer);
  }, [endMs]);
  return left;
}
