import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { ArrowDown, X, type LucideIcon } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { SearchField } from '../components/FormParts';
import { dateDividerLabel, dateKey } from './messageTime';

// Pieces shared by the direct conversation and the channel pane: the empty pane, the status strip,
// the in-pane filter, the message list that follows its end and the pane's error line.

export const EAGER_ROWS = 30;
export const AWAY_FROM_BOTTOM_PX = 180;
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
  if (error === null) return null;
  return (
    <div className="error-box" role="alert" style={{ margin: '0 16px 8px' }}>
      {error}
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

function scrollToEnd(el: HTMLElement | null): void {
  if (el) el.scrollTop = el.scrollHeight;
}

/**
 * The scrolling message list: it starts at its end, follows a new last message while the reader is
 * near the end, offers a jump button when away, and centres a highlighted message.
 */
export function FollowingMessageList(props: { lastId: string | null; highlightedId: string | null; children: ReactNode }) {
  const { t } = useTranslation();
  const [away, setAway] = useState(false);
  const awayNow = useRef(false);
  const scroller = useRef<HTMLDivElement>(null);
  const end = useRef<HTMLDivElement>(null);

  // The jump is instant and waits for the first rows: a smooth scroll, or one over a list still
  // loading, stops short once rows laid out late turn out taller than their estimate.
  useLayoutEffect(() => {
    if (props.lastId === null || awayNow.current) return;
    const el = scroller.current;
    scrollToEnd(el);
    const frame = requestAnimationFrame(() => {
      if (!awayNow.current) scrollToEnd(el);
    });
    return () => cancelAnimationFrame(frame);
  }, [props.lastId]);
  useEffect(() => {
    if (!props.highlightedId) return;
    const row = scroller.current?.querySelector(`[data-msg-id="${CSS.escape(props.highlightedId)}"]`);
    row?.scrollIntoView?.({ behavior: 'smooth', block: 'center' });
  }, [props.highlightedId]);

  return (
    <div className="messages-scroll-wrap">
      <div
        ref={scroller}
        className="messages-scroll scroller"
        onScroll={(e) => {
          const el = e.currentTarget;
          awayNow.current = el.scrollHeight - el.scrollTop - el.clientHeight > AWAY_FROM_BOTTOM_PX;
          setAway(awayNow.current);
        }}
      >
        {props.children}
        <div ref={end} />
      </div>
      {away && (
        <button
          type="button"
          className="scroll-bottom-btn"
          title={t('v8.scrollToBottom')}
          aria-label={t('v8.scrollToBottom')}
          onClick={() => {
            awayNow.current = false;
            setAway(false);
            end.current?.scrollIntoView?.({ behavior: 'smooth' });
          }}
        >
          <ArrowDown size={16} aria-hidden="true" />
        </button>
      )}
    </div>
  );
}

/**
 * Messages in order with a date divider before the first of each local day; all but the last
 * EAGER_ROWS are marked deferred, so the web view may skip laying them out until they come near.
 */
export function DatedMessages<M extends { id: string; sent_at_ms: number }>(props: { messages: readonly M[]; render: (message: M, deferred: boolean) => ReactNode }) {
  const { t, i18n } = useTranslation();
  const { messages } = props;
  const deferredBefore = messages.length - EAGER_ROWS;
  const today = t('v5.today');
  const yesterday = t('v5.yesterday');
  return messages.map((m, i) => {
    const divider = i === 0 || dateKey(m.sent_at_ms) !== dateKey(messages[i - 1]!.sent_at_ms);
    return (
      <div key={m.id} style={{ display: 'contents' }}>
        {divider && (
          <div className="date-divider" role="separator">
            {dateDividerLabel(m.sent_at_ms, today, yesterday, i18n.language)}
          </div>
        )}
        {props.render(m, i < deferredBefore)}
      </div>
    );
  });
}
