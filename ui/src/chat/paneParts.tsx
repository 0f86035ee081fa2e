import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, type ReactNode, type RefObject } from 'react';
import { ArrowDown, LoaderCircle, X, type LucideIcon } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { SearchField } from '../components/FormParts';
import { useShownError } from '../components/useShownError';
import { dateDividerLabel, dateKey } from './messageTime';
import { ESTIMATED_ROW_PX, rowWindow, type RowWindow } from './messageWindow';
import { RowLabelsProvider } from './rowLabels';

// Pieces shared by the direct conversation and the channel pane: the empty pane, the status strip,
// the in-pane filter, the message list that follows its end and the pane's error line.

export const EAGER_ROWS = 30;
export const AWAY_FROM_BOTTOM_PX = 180;
/** A reader scrolling up this close to the top asks for older messages. */
export const NEAR_TOP_PX = 600;
const FOCUS_DELAY_MS = 20;

/** The pane shown while nothing is open: a mark, a title, a hint and the ways to start. */
export function PaneEmptyState(props: { icon: LucideIcon; title: string; hint: string; children: ReactNode }) {
  const { icon: Icon, title, hint, children } = props;
  return (
    <section className="chat-pane">
      <div className="empty-state">
        <span className="brand-mark" aria-hidden="true">
          <Icon size={22} />
        </span>
        <h2>{title}</h2>
        <p>{hint}</p>
        {children}
      </div>
    </section>
  );
}

/** The pane's last failure, above its composer. */
export function PaneError({ error }: { error: string | null }) {
  const shown = useShownError(error);
  if (shown === null) return null;
  return (
    <div className="error-box" role="alert" style={{ margin: '0 16px 8px' }}>
      {shown}
    </div>
  );
}

/** A result line under the pane's header, with a close button. */
export function PaneStatusStrip({ status, onClose }: { status: string | null; onClose: () => void }) {
  const { t } = useTranslation();
  if (status === null) return null;
  return (
    <div className="pane-status-strip" role="status">
      <span style={{ flex: 1 }}>{status}</span>
      <button type="button" className="reaction-add-btn" aria-label={t('safety.close')} onClick={onClose}>
        <X size={13} aria-hidden="true" />
      </button>
    </div>
  );
}

/** The filter bar's open state and query; Cmd or Ctrl with F opens it, Escape closes it. */
export function usePaneFilter() {
  const [filterOpen, setFilterOpen] = useState(false);
  const [filterText, setFilterText] = useState('');
  const filterInput = useRef<HTMLInputElement>(null);
  const openFilter = useCallback(() => {
    setFilterOpen(true);
    setTimeout(() => filterInput.current?.focus(), FOCUS_DELAY_MS);
  }, []);
  const closeFilter = useCallback(() => {
    setFilterOpen(false);
    setFilterText('');
  }, []);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      // Keys typed in an open dialog belong to the dialog, not to the pane behind it.
      if (document.querySelector('dialog[open]')) return;
      if ((event.metaKey || event.ctrlKey) && event.key.toLowerCase() === 'f') {
        event.preventDefault();
        openFilter();
      } else if (event.key === 'Escape' && filterOpen) {
        closeFilter();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [filterOpen, openFilter, closeFilter]);
  const toggleFilter = () => (filterOpen ? closeFilter() : openFilter());
  return { filterOpen, filterText, setFilterText, filterInput, closeFilter, toggleFilter };
}

export function PaneFilterBar(props: { filter: ReturnType<typeof usePaneFilter>; shown: number; total: number; closeLabel: string; countClassName: string }) {
  const { t } = useTranslation();
  const { filter } = props;
  if (!filter.filterOpen) return null;
  return (
    <div className="in-chat-filter-bar">
      <SearchField ref={filter.filterInput} label={t('v6.filterChatPlaceholder')} value={filter.filterText} onChange={filter.setFilterText} />
      <span className={props.countClassName} style={{ whiteSpace: 'nowrap' }}>
        {props.shown} / {props.total}
      </span>
      <button type="button" className="reaction-add-btn" aria-label={props.closeLabel} onClick={filter.closeFilter}>
        <X size={13} aria-hidden="true" />
      </button>
    </div>
  );
}

/** Whether the browser reports size changes after layout (a test's document does not). */
const layoutObserved = () => typeof ResizeObserver !== 'undefined';

function scrollToEnd(el: HTMLElement | null): void {
  if (el) el.scrollTop = el.scrollHeight;
}

/** A drawn row and how far its top is below the top of the view. */
interface Anchor {
  key: string;
  offset: number;
  /** The view's scroll position when it was taken. */
  scrollTop: number;
}

/** What the list inside a FollowingMessageList needs of it to draw only the rows on screen. */
interface ListFrame {
  scroller: RefObject<HTMLDivElement | null>;
  /** True while the reader is near the end, so the end stays in view. */
  following: () => boolean;
  /** Marks the reader as away from the end (a jump to an older message). */
  leaveEnd: () => void;
  anchor: RefObject<Anchor | null>;
  view: { top: number; height: number };
  highlightedId: string | null;
}

const ListFrameContext = createContext<ListFrame | null>(null);

const SLOT_KEY = 'data-slot';

function slotsOf(list: HTMLElement): HTMLElement[] {
  return [...list.children].filter((child): child is HTMLElement => child instanceof HTMLElement && child.hasAttribute(SLOT_KEY));
}

/** The first drawn row that reaches into the view, as the row that must not move. */
function captureAnchor(scroller: HTMLElement): Anchor | null {
  const viewTop = scroller.getBoundingClientRect().top;
  for (const slot of scroller.querySelectorAll<HTMLElement>(`[${SLOT_KEY}]`)) {
    const box = slot.getBoundingClientRect();
    if (box.bottom > viewTop) return { key: slot.getAttribute(SLOT_KEY)!, offset: box.top - viewTop, scrollTop: scroller.scrollTop };
  }
  return null;
}

/**
 * The scrolling message list: it starts at its end, follows a new last message while the reader is
 * near the end, offers a jump button when away, and centres a highlighted message. A row the reader
 * looks at stays where it is when rows above it are drawn, measured or change height, or when
 * older messages come in above them. A reader scrolling up near the top calls `onNearTop`;
 * `loadingNote` shows over the top while older messages are read (over it, so nothing moves).
 */
export function FollowingMessageList(props: {
  lastId: string | null;
  highlightedId: string | null;
  onNearTop?: () => void;
  loadingNote?: string | null;
  children: ReactNode;
}) {
  const { t } = useTranslation();
  const [away, setAway] = useState(false);
  const awayNow = useRef(false);
  const scroller = useRef<HTMLDivElement>(null);
  const anchor = useRef<Anchor | null>(null);
  const lastTop = useRef(0);
  const [view, setView] = useState({ top: 0, height: 0 });

  // The jump is instant and waits for the first rows: a smooth scroll, or one over a list still
  // loading, stops short once rows laid out late turn out taller than their estimate. Where the
  // browser reports the list's size after its own layout, the list settles at its end there:
  // jumping here as well would force one more layout for every new message.
  useLayoutEffect(() => {
    if (props.lastId === null || awayNow.current) return;
    const el = scroller.current;
    if (!layoutObserved()) scrollToEnd(el);
    const frame = requestAnimationFrame(() => {
      if (!awayNow.current) scrollToEnd(el);
    });
    return () => cancelAnimationFrame(frame);
  }, [props.lastId]);

  const following = useCallback(() => !awayNow.current, []);
  const leaveEnd = useCallback(() => {
    awayNow.current = true;
    setAway(true);
  }, []);
  const frame = useMemo<ListFrame>(
    () => ({ scroller, following, leaveEnd, anchor, view, highlightedId: props.highlightedId }),
    [following, leaveEnd, view, props.highlightedId],
  );

  return (
    <div className="messages-scroll-wrap">
      <div
        ref={scroller}
        className="messages-scroll scroller"
        onScroll={(e) => {
          const el = e.currentTarget;
          const distance = el.scrollHeight - el.scrollTop - el.clientHeight;
          // Any step up leaves the end, however short: else the next settling pulls the reader back.
          // A list that shrank under a view at its end moves up too, but stays at the end. Nothing
          // else leaves it: the event comes a frame after its scroll, and rows added below since
          // then are no step of the reader's.
          const up = el.scrollTop < lastTop.current - 1 && distance > 1;
          lastTop.current = el.scrollTop;
          awayNow.current = up || (awayNow.current && distance > AWAY_FROM_BOTTOM_PX);
          setAway(awayNow.current);
          anchor.current = captureAnchor(el);
          if (up && el.scrollTop < NEAR_TOP_PX) props.onNearTop?.();
          setView((old) => (old.top === el.scrollTop && old.height === el.clientHeight ? old : { top: el.scrollTop, height: el.clientHeight }));
        }}
      >
        <ListFrameContext.Provider value={frame}>
          <RowLabelsProvider>{props.children}</RowLabelsProvider>
        </ListFrameContext.Provider>
      </div>
      {props.loadingNote && (
        <div className="older-loading-note" role="status">
          <LoaderCircle size={12} className="spin" aria-hidden="true" />
          {props.loadingNote}
        </div>
      )}
      {away && (
        <button
          type="button"
          className="scroll-bottom-btn"
          title={t('v8.scrollToBottom')}
          aria-label={t('v8.scrollToBottom')}
          onClick={() => {
            // Instant: rows drawn on the way would cut a smooth scroll short of the end.
            awayNow.current = false;
            setAway(false);
            scrollToEnd(scroller.current);
          }}
        >
          <ArrowDown size={16} aria-hidden="true" />
        </button>
      )}
    </div>
  );
}

/** What the list draws and keeps about its rows, for the hook that settles it after a change. */
interface DrawnList {
  frame: ListFrame | null;
  list: RefObject<HTMLDivElement | null>;
  heights: Map<string, number>;
  /** The list's top within the scrolled content. */
  listTop: RefObject<number>;
  /** A message to centre once its row is drawn. */
  pendingHighlight: RefObject<string | null>;
  /** Draws again when new heights move the window or its padding. */
  redrawIfMoved: RefObject<() => void>;
}

/**
 * Measures the drawn rows and puts the view back in place (at the end while following, else with
 * the reader's row where it was) whenever the drawn rows change or the list changes size.
 */
function useSettledList(drawn: DrawnList, messages: readonly unknown[], shown: RowWindow) {
  const { frame, list, heights, listTop, pendingHighlight, redrawIfMoved } = drawn;
  const gapPx = useRef<number | null>(null);
  const settle = useCallback(() => {
    const element = list.current;
    const scroller = frame?.scroller.current;
    if (!element || !scroller || !frame) return;
    // The style is read once: reading it on every change forces a style pass each time.
    gapPx.current ??= parseFloat(getComputedStyle(element).rowGap) || 0;
    const gap = gapPx.current;
    let changed = false;
    for (const slot of slotsOf(element)) {
      const height = slot.offsetHeight;
      if (height === 0) continue; // not laid out (hidden, or a test's document)
      const key = slot.getAttribute(SLOT_KEY)!;
      if (heights.get(key) !== height + gap) {
        heights.set(key, height + gap);
        changed = true;
      }
    }
    const viewTop = scroller.getBoundingClientRect().top;
    listTop.current = element.getBoundingClientRect().top - viewTop + scroller.scrollTop;
    if (frame.following()) scrollToEnd(scroller);
    // A view scrolled since the row was taken (its scroll event still to come) is where the reader
    // put it: putting the row back would undo their scroll.
    else if (frame.anchor.current && Math.abs(frame.anchor.current.scrollTop - scroller.scrollTop) < 1) {
      const kept = frame.anchor.current;
      const slot = slotsOf(element).find((s) => s.getAttribute(SLOT_KEY) === kept.key);
      const moved = slot ? slot.getBoundingClientRect().top - viewTop - kept.offset : 0;
      if (Math.abs(moved) >= 1) scroller.scrollTop += moved;
    }
    frame.anchor.current = captureAnchor(scroller);
    const highlighted = pendingHighlight.current === null ? null : element.querySelector(`[data-msg-id="${CSS.escape(pendingHighlight.current)}"]`);
    if (highlighted) {
      pendingHighlight.current = null;
      // Instant, for the same reason as the jump to the end.
      highlighted.scrollIntoView?.({ block: 'center' });
    }
    if (changed) redrawIfMoved.current();
  }, [frame, list, heights, listTop, pendingHighlight, redrawIfMoved]);

  // Only when what is drawn changed, and only for a reader away from the end: measuring here forces
  // a layout, which keeps the row they read from jumping for a frame. At the end the observer
  // below settles the list after the browser's own layout, so a burst of new rows costs no
  // layout of its own (and a render for another reason, a contact-list reload, none at all).
  // The latest settling, for the effects below: a scroll that moves no row leaves them be.
  const settleNow = useRef(settle);
  settleNow.current = settle;
  const observed = layoutObserved();
  useLayoutEffect(() => {
    if (!observed || frame?.following() === false) settleNow.current();
    // Only the rows drawn and their places matter here, not the view's position.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [observed, messages, shown.start, shown.end, shown.before, shown.after]);
  useEffect(() => {
    const element = list.current;
    if (!element || !observed) return;
    // New rows, images and fonts change the list's height; the observer reports after layout. Its
    // border box counts the padding of the rows not drawn, so every added message changes it.
    const observer = new ResizeObserver(() => settleNow.current());
    observer.observe(element, { box: 'border-box' });
    return () => observer.disconnect();
  }, [list, observed]);
}

/**
 * The view's top to draw at. Messages put before the first ones (older ones read in) push the
 * rows on screen down by their height, measured or estimated: the view moves down by as much, so
 * the rows the reader looks at stay where they are. Until the view reports its new place the
 * height counts here too. While following the end nothing moves.
 */
function useViewTopAfterPrepend(frame: ListFrame | null, messages: readonly { id: string }[], heightOf: (index: number) => number): () => number {
  const firstId = useRef<string | null>(messages[0]?.id ?? null);
  // Height added above since the view last reported `reportedTop`, and how much of it the scroller still lacks.
  const added = useRef({ px: 0, reportedTop: 0, unapplied: 0 });
  const first = messages[0]?.id ?? null;
  // Once the view reported a place of its own the scroller holds the shift: a reader back at the
  // old place later is there, not the shift further down.
  if (frame && added.current.px !== 0 && added.current.reportedTop !== frame.view.top) added.current = { ...added.current, px: 0 };
  if (frame && first !== firstId.current) {
    const at = firstId.current === null ? -1 : messages.findIndex((m) => m.id === firstId.current);
    if (at > 0 && !frame.following()) {
      let px = 0;
      for (let i = 0; i < at; i += 1) px += heightOf(i);
      const base = added.current.reportedTop === frame.view.top ? added.current : { px: 0, unapplied: 0 };
      added.current = { px: base.px + px, reportedTop: frame.view.top, unapplied: base.unapplied + px };
    }
  }
  firstId.current = first;
  useLayoutEffect(() => {
    const scroller = frame?.scroller.current;
    const px = added.current.unapplied;
    if (!scroller || px === 0) return;
    added.current.unapplied = 0;
    scroller.scrollTop += px;
    if (frame.anchor.current) frame.anchor.current.scrollTop = scroller.scrollTop;
  });
  return () => (frame ? frame.view.top + (added.current.reportedTop === frame.view.top ? added.current.px : 0) : 0);
}

/**
 * Messages in order with a date divider before the first of each local day; all but the last
 * EAGER_ROWS are marked deferred, so the web view may skip laying them out until they come near.
 * Inside a FollowingMessageList only the rows near the view are drawn; the others keep their
 * place as padding at their measured (or estimated) height.
 */
export function DatedMessages<M extends { id: string; sent_at_ms: number }>(props: { messages: readonly M[]; render: (message: M, deferred: boolean) => ReactNode }) {
  const { t, i18n } = useTranslation();
  const { messages } = props;
  const frame = useContext(ListFrameContext);
  const list = useRef<HTMLDivElement>(null);
  const [heights] = useState(() => new Map<string, number>());
  const listTop = useRef(0);
  const pendingHighlight = useRef<string | null>(null);
  const redrawIfMoved = useRef(() => {});
  const [, remeasured] = useReducer((n: number) => n + 1, 0);
  const heightOf = (index: number) => heights.get(messages[index]!.id) ?? ESTIMATED_ROW_PX;
  const viewTop = useViewTopAfterPrepend(frame, messages, heightOf);
  const windowNow = (): RowWindow =>
    frame
      ? rowWindow(messages.length, heightOf, { top: viewTop() - listTop.current, height: frame.view.height, followingEnd: frame.following() && pendingHighlight.current === null })
      : { start: 0, end: messages.length, before: 0, after: 0 };
  const shown = windowNow();
  // New heights draw again only when they move the window or its padding: a row measured inside
  // the window is already where it belongs, and the view keeps its place by itself.
  redrawIfMoved.current = () => {
    const next = windowNow();
    if (next.start !== shown.start || next.end !== shown.end || next.before !== shown.before || next.after !== shown.after) remeasured();
  };
  useSettledList({ frame, list, heights, listTop, pendingHighlight, redrawIfMoved }, messages, shown);

  const highlightedId = frame?.highlightedId ?? null;
  useEffect(() => {
    const scroller = frame?.scroller.current;
    if (highlightedId === null || !frame || !scroller) return;
    const index = messages.findIndex((m) => m.id === highlightedId);
    if (index < 0) return;
    frame.leaveEnd();
    const drawnRow = list.current?.querySelector(`[data-msg-id="${CSS.escape(highlightedId)}"]`);
    if (drawnRow) {
      drawnRow.scrollIntoView?.({ block: 'center' });
      return;
    }
    pendingHighlight.current = highlightedId;
    let top = listTop.current;
    for (let i = 0; i < index; i += 1) top += heightOf(i);
    // Brings the row into the drawn window; once drawn it is centred.
    scroller.scrollTop = Math.max(0, top - scroller.clientHeight / 2);
    remeasured();
    // The highlight alone decides the jump; later list changes do not repeat it.
  }, [highlightedId]);

  const deferredBefore = messages.length - EAGER_ROWS;
  const today = t('v5.today');
  const yesterday = t('v5.yesterday');
  const rows: ReactNode[] = [];
  for (let i = shown.start; i < shown.end; i += 1) {
    const m = messages[i]!;
    const divider = i === 0 || dateKey(m.sent_at_ms) !== dateKey(messages[i - 1]!.sent_at_ms);
    rows.push(
      <div key={m.id} className="message-slot" data-slot={m.id}>
        {divider && (
          <div className="date-divider" role="separator">
            {dateDividerLabel(m.sent_at_ms, today, yesterday, i18n.language)}
          </div>
        )}
        {props.render(m, i < deferredBefore)}
      </div>,
    );
  }
  return (
    <div ref={list} className="message-window" style={{ paddingTop: shown.before, paddingBottom: shown.after }}>
      {rows}
    </div>
  );
}
