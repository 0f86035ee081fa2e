import { afterEach, describe, expect, it, vi } from 'vitest';
import { createFrameBatch, FRAME_WAIT_MS } from './frameBatch';

function manualFrames() {
  const pending: (() => void)[] = [];
  const schedule = vi.fn((run: () => void) => {
    pending.push(run);
    return () => pending.splice(pending.indexOf(run), 1);
  });
  return { schedule, runFrame: () => pending.splice(0).forEach((run) => run()) };
}

describe('frame batch', () => {
  it('hands over everything pushed before a frame together, then starts a new batch', () => {
    const frames = manualFrames();
    const deliver = vi.fn();
    const batch = createFrameBatch<number>(deliver, frames.schedule);
    [1, 2, 3].forEach((n) => batch.push(n));
    expect(frames.schedule).toHaveBeenCalledOnce();
    frames.runFrame();
    batch.push(4);
    frames.runFrame();
    expect(deliver.mock.calls).toEqual([[[1, 2, 3]], [[4]]]);
  });

  it('delivers nothing queued once cancelled', () => {
    const frames = manualFrames();
    const deliver = vi.fn();
    const batch = createFrameBatch<number>(deliver, frames.schedule);
    batch.push(1);
    batch.cancel();
    frames.runFrame();
    expect(deliver).not.toHaveBeenCalled();
  });
});

describe('frame batch on the page', () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it('does not wait for frames a hidden page never gets', async () => {
    vi.stubGlobal('requestAnimationFrame', () => 0);
    vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    const delivered = new Promise<number[]>((done) => createFrameBatch<number>(done).push(1));
    expect(await delivered).toEqual([1]);
  });

  it('waits at most a short while for a frame that does not come', () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    vi.stubGlobal('requestAnimationFrame', () => 0);
    const deliver = vi.fn();
    const batch = createFrameBatch<number>(deliver);
    batch.push(1);
    batch.push(2);
    vi.advanceTimersByTime(FRAME_WAIT_MS - 1);
    expect(deliver).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(deliver.mock.calls).toEqual([[[1, 2]]]);
  });
});
