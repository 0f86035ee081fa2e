/** Runs a callback on the next frame; returns a way to cancel it. */
export type ScheduleFrame = (run: () => void) => () => void;

const nextAnimationFrame: ScheduleFrame = (run) => {
  const id = requestAnimationFrame(run);
  return () => cancelAnimationFrame(id);
};

export interface FrameBatch<T> {
  push(item: T): void;
  /** Drops what is still queued; nothing more is delivered. */
  cancel(): void;
}

/**
 * Collects items and hands them over together once per frame, so a burst of events (a backlog
 * flushed on reconnect) costs one store update and one render instead of one per event.
 */
export function createFrameBatch<T>(deliver: (items: T[]) => void, schedule: ScheduleFrame = nextAnimationFrame): FrameBatch<T> {
  let queued: T[] = [];
  let cancelFrame: (() => void) | null = null;
  const flush = () => {
    cancelFrame = null;
    const items = queued;
    queued = [];
    deliver(items);
  };
  return {
    push(item) {
      queued.push(item);
      cancelFrame ??= schedule(flush);
    },
    cancel() {
      cancelFrame?.();
      cancelFrame = null;
      queued = [];
    },
  };
}
