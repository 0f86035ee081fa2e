// A list read back from its newest end a window at a time: a direct conversation, a channel's
// posts, a thread's replies. The program answers the newest window, or with `before` the one just
// older than that record; these steps keep such a list whole across reloads, reading and jumps.

/** What a window holds: records in send order, each with its id. */
export interface TimedRecord {
  id: string;
  sent_at_ms: number;
}

/** How a loaded list stands towards its older records: being read, or none left. */
export type OlderRecords = 'loading' | 'none';

/** Reads one window of a list: the newest, or with `before` the one just older than that record. */
export type WindowReader<M> = (before?: string) => Promise<M[]>;

/**
 * The list read again as far back as `known` reached: the newest window, then older ones until
 * the first known record (or one older than it, when it is gone) is in, or the list's start.
 */
export async function readBackTo<M extends TimedRecord>(read: WindowReader<M>, known: readonly M[] | undefined): Promise<M[]> {
  let list = await read();
  const oldest = known?.[0];
  if (oldest === undefined) return list;
  while (list.length > 0 && list[0]!.sent_at_ms >= oldest.sent_at_ms && !list.some((m) => m.id === oldest.id)) {
    const older = await read(list[0]!.id);
    if (older.length === 0) break;
    list = [...older, ...list];
  }
  return list;
}

/** A list read again in place of `known`: records older than it that were loaded meanwhile stay before it. */
export function withEarlierKept<M extends TimedRecord>(known: readonly M[] | undefined, loaded: M[]): M[] {
  const first = loaded[0];
  if (known === undefined || first === undefined) return loaded;
  const ids = new Set(loaded.map((m) => m.id));
  // The read list holds every record from its first on, so one of the same time left out is older.
  const earlier = known.filter((m) => m.sent_at_ms <= first.sent_at_ms && !ids.has(m.id));
  return earlier.length === 0 ? loaded : [...earlier, ...loaded];
}

/** The entry for `key` set to `value`, or gone for none. */
export function withEntry<T>(map: Record<string, T>, key: string, value: T | undefined): Record<string, T> {
  if (map[key] === value) return map;
  const next = { ...map };
  if (value === undefined) delete next[key];
  else next[key] = value;
  return next;
}

/** One list of a store: where it and its older state live, and how a window of it is read. */
export interface WindowedList<S, M> {
  list(s: S): M[] | undefined;
  older(s: S): OlderRecords | undefined;
  /** The store's change that makes `list` the list, with `edge` as its older state. */
  apply(s: S, list: M[], edge: OlderRecords | undefined): Partial<S>;
  read: WindowReader<M>;
}

/**
 * Puts the window just older than the list's first record before it; marks the list as having no
 * older records when there are none. One reading at a time: another asked meanwhile does nothing.
 * An answer for a list whose start moved meanwhile (read afresh) is dropped.
 */
export async function loadOlderWindow<S, M extends TimedRecord>(
  get: () => S,
  set: (change: (s: S) => Partial<S>) => void,
  target: WindowedList<S, M>,
): Promise<void> {
  const first = target.list(get())?.[0];
  if (first === undefined || target.older(get()) !== undefined) return;
  const settled = (s: S) => (target.older(s) === 'loading' ? undefined : target.older(s));
  set((s) => target.apply(s, target.list(s) ?? [], 'loading'));
  let found: M[];
  try {
    found = await target.read(first.id);
  } catch (reason) {
    set((s) => target.apply(s, target.list(s) ?? [], settled(s)));
    throw reason;
  }
  set((s) => {
    const list = target.list(s) ?? [];
    if (list[0]?.id !== first.id) return target.apply(s, list, settled(s));
    const ids = new Set(list.map((m) => m.id));
    return target.apply(s, [...found.filter((m) => !ids.has(m.id)), ...list], found.length === 0 ? 'none' : settled(s));
  });
}

/** Loads older windows of a list until `holds` is true of it or it has no older records. */
export async function loadOlderUntil<M>(
  list: () => readonly M[] | undefined,
  older: () => OlderRecords | undefined,
  holds: (list: readonly M[]) => boolean,
  loadMore: () => Promise<void>,
): Promise<void> {
  for (;;) {
    const now = list();
    if (now === undefined || holds(now) || older() !== undefined) return;
    await loadMore();
    // Another reading of the same list answers for both; this one stops rather than wait.
    if (list()?.length === now.length && older() === undefined) return;
  }
}

/** Whether a list holds record `id`, or reaches back before `sentAtMs` so that it would if it were still there. */
export function reaches(list: readonly TimedRecord[], id: string, sentAtMs: number | null): boolean {
  return list.some((m) => m.id === id) || (sentAtMs !== null && (list[0]?.sent_at_ms ?? 0) < sentAtMs);
}
