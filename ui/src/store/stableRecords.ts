/** Structural equality of two values decoded from JSON (objects, arrays and primitives only). */
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keysA = Object.keys(a);
  if (keysA.length !== Object.keys(b).length) return false;
  return keysA.every((k) => Object.hasOwn(b, k) && sameJson((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]));
}

/**
 * A reloaded list that keeps the previous object for every record that did not change (and the
 * previous list when none did), so memoised rows of unchanged records do not render again.
 */
export function reuseUnchanged<T>(previous: readonly T[] | undefined, next: T[], idOf: (record: T) => string): T[] {
  if (!previous || previous.length === 0) return next;
  const byId = new Map(previous.map((record) => [idOf(record), record]));
  let changed = previous.length !== next.length;
  const merged = next.map((record, i) => {
    const old = byId.get(idOf(record));
    if (old !== undefined && sameJson(old, record)) {
      if (previous[i] !== old) changed = true;
      return old;
    }
    changed = true;
    return record;
  });
  return changed ? merged : (previous as T[]);
}
