import { describe, expect, it } from 'vitest';
import { reuseUnchanged, sameJson } from './stableRecords';

describe('stable records', () => {
  it.each([
    [{ a: 1, b: [1, { c: null }] }, { b: [1, { c: null }], a: 1 }, true],
    [{ a: 1 }, { a: 1, b: undefined }, false],
    [[1, 2], { 0: 1, 1: 2 }, false],
    [null, {}, false],
    [{ a: [1] }, { a: [1, 2] }, false],
    ['x', 'x', true],
  ])('compares %j with %j as %s', (a, b, same) => {
    expect(sameJson(a, b)).toBe(same);
  });

  it('keeps the old objects of unchanged records, and the old list when nothing changed', () => {
    const old = [{ id: 'a', n: 1 }, { id: 'b', n: 2 }];
    const id = (r: { id: string }) => r.id;
    expect(reuseUnchanged(old, [{ id: 'a', n: 1 }, { id: 'b', n: 2 }], id)).toBe(old);
    const changed = reuseUnchanged(old, [{ id: 'a', n: 1 }, { id: 'b', n: 3 }], id);
    expect(changed[0]).toBe(old[0]);
    expect(changed[1]).toEqual({ id: 'b', n: 3 });
    const reordered = reuseUnchanged(old, [{ id: 'b', n: 2 }, { id: 'a', n: 1 }], id);
    expect(reordered).not.toBe(old);
    expect(reordered).toEqual([old[1], old[0]]);
    expect(reordered[0]).toBe(old[1]);
  });
});
