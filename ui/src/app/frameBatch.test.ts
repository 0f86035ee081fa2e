import { describe, expect, it, vi } from 'vitest';
import { createFrameBatch } from './frameBatch';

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
