/** Runs a callback on the next frame; returns a way to cancel it. */
export type ScheduleFrame = (run: () => void) => () => void;

/** Longest a batch waits for a frame the browser may never draw (a window covered or minimised). */
export const FRAME_WAIT_MS = 100;

const isHidden = () => typeof document !== 'undefined' && document.visibilityState === 'hidden';

/** A task of its own right away: timers of a hidden page are held back, messages between ports are not. */
function nextTask(run: () => void): () => void {
  const channel = new MessageChannel();
  let cancelled = false;
  channel.port1.onmessage = () => {
    channel.port1.close();
    if (!cancelled) run();
  };
  channel.port2.postMessage(null);
  return () => {
    cancelled = true;
    channel.port1.close();
  };
}

/**
 * The next frame while the page is shown. A page that is hidden gets no frames at all, so its
 * batches go at once (the chime and the unread count in the title must not wait until the window
 * is shown again); and a frame that does not come within FRAME_WAIT_MS is not waited for either.
 */
const nextFrameOrSoon: ScheduleFrame = (run) => {
  if (isHidden()) return nextTask(run);
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    cancelAnimationFrame(frame);
    clearTimeout(timer);
    run();
  };
  const frame = requestAnimationFrame(once);
  const timer = setTimeout(once, FRAME_WAIT_MS);
  return () => {
    done = true;
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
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
export function createFrameBatch<T>(deliver: (items: T[]) => void, schedule: ScheduleFrame = nextFrameOrSoon): FrameBatch<T> {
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
