import { describe, expect, it } from 'vitest';
import { coalescedRun } from './coalescedRun';

// A task whose runs end when the test says so.
function controlledTask() {
  const runs: { end: () => void; fail: () => void }[] = [];
  const task = () =>
    new Promise<void>((resolve, reject) => {
      runs.push({ end: resolve, fail: () => reject(new Error('failed')) });
    });
  return { runs, task };
}

const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('coalesced run', () => {
  it('shares one more run among the requests made during a run, each answered after a run that began after it', async () => {
    const { runs, task } = controlledTask();
    const request = coalescedRun(task);
    const first = request();
    const during = [request(), request(), request()];
    let duringDone = false;
    void Promise.all(during).then(() => (duringDone = true));
    expect(runs).toHaveLength(1);

    runs[0]!.end();
    await first;
    await settled();
    expect(runs).toHaveLength(2);
    expect(duringDone).toBe(false);

    runs[1]!.end();
    await Promise.all(during);
    expect(runs).toHaveLength(2);
  });

  it('answers a failed run with its failure and still runs for the requests made meanwhile', async () => {
    const { runs, task } = controlledTask();
    const request = coalescedRun(task);
    const first = request();
    const second = request();
    runs[0]!.fail();
    await expect(first).rejects.toThrow('failed');
    await settled();
    expect(runs).toHaveLength(2);
    runs[1]!.end();
    await expect(second).resolves.toBeUndefined();
  });
});
