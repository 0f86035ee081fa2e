// Which rows of a long message list are drawn: those on screen and a margin around them. Rows
// not drawn count at their measured height, or at an estimate until they were drawn once.

/** The height a row is counted at before it was ever drawn (the deferred rows' own estimate). */
export const ESTIMATED_ROW_PX = 78;
/** Drawn beyond each edge of the view, so a short scroll shows rows already laid out. */
export const OVERSCAN_PX = 800;
/** Window edges move in steps of this many rows, so scrolling re-renders now and then, not every frame. */
export const WINDOW_STEP = 8;
/** The view height assumed before the list was laid out. */
export const FALLBACK_VIEW_PX = 1200;

export interface RowWindow {
  /** First drawn row. */
  start: number;
  /** One past the last drawn row. */
  end: number;
  /** Height of the rows before `start`. */
  before: number;
  /** Height of the rows from `end` on. */
  after: number;
}

/** Where the view is: its top within the list (ignored while following the end) and its height. */
export interface ListView {
  top: number;
  height: number;
  followingEnd: boolean;
}

/**
 * The rows to draw for `view` over rows of heights `heightOf(0 … count-1)`: those within
 * OVERSCAN_PX of the view, widened to WINDOW_STEP boundaries. While following the end the
 * window is the last rows that fill the view, however far the estimates are off.
 */
export function rowWindow(count: number, heightOf: (index: number) => number, view: ListView): RowWindow {
  if (count === 0) return { start: 0, end: 0, before: 0, after: 0 };
  const height = view.height > 0 ? view.height : FALLBACK_VIEW_PX;
  const offsets = new Array<number>(count + 1);
  offsets[0] = 0;
  for (let i = 0; i < count; i += 1) offsets[i + 1] = offsets[i]! + heightOf(i);
  const total = offsets[count]!;
  const top = view.followingEnd ? total - height : view.top;
  const from = top - OVERSCAN_PX;
  const to = top + height + OVERSCAN_PX;
  let start = 0;
  while (start < count - 1 && offsets[start + 1]! <= from) start += 1;
  let end = start;
  while (end < count && offsets[end]! < to) end += 1;
  start = Math.floor(start / WINDOW_STEP) * WINDOW_STEP;
  end = view.followingEnd ? count : Math.min(count, Math.ceil(Math.max(end, start + 1) / WINDOW_STEP) * WINDOW_STEP);
  return { start, end, before: offsets[start]!, after: total - offsets[end]! };
}
