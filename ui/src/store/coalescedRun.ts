/**
 * Wraps `task` so that requests made while it runs share one more run after it, instead of
 * queuing one run each. Every request resolves once a run that started after it has ended, so
 * what the task reads is never older than the request. A burst of incoming messages thus costs
 * two contact-list reloads, not one per frame of the burst.
 */
export function coalescedRun(task: () => Promise<void>): () => Promise<void> {
  let running: Promise<void> | null = null;
  let following: Promise<void> | null = null;
  const start = (): Promise<void> => {
    const run = task().finally(() => {
      if (running === run) running = null;
    });
    running = run;
    return run;
  };
  return () => {
    if (running === null) return start();
    following ??= running
      .catch(() => {})
      .then(() => {
        following = null;
        return start();
      });
    return following;
  };
}
