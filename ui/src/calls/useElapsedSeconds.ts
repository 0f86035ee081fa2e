import { useEffect, useState } from 'react';

function secondsSince(startMs: number): number {
  return Math.max(0, Math.floor((Date.now() - startMs) / 1000));
}

/** Whole seconds since `startMs`, ticking every second; 0 and no timer while it is null. */
export function useElapsedSeconds(startMs: number | null): number {
  const [elapsed, setElapsed] = useState(0);
  useEffect(() => {
    if (startMs === null) {
      setElapsed(0);
      return;
    }
    setElapsed(secondsSince(startMs));
    const timer = setInterval(() => setElapsed(secondsSince(startMs)), 1000);
    return () => clearInterval(timer);
  }, [startMs]);
  return elapsed;
}
