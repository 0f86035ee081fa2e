import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { Hash, LoaderCircle, NotebookPen, Search, ShieldCheck, User } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { isInsideShell, nativeApi } from '../native';
import type { ContactRecord, SpaceSummary, VaultSearchHit } from '../native/types';
import { ModalDialog } from '../components/ModalDialog';
import { messagePreviewText } from '../polls/inBand';
import { useAppStore } from '../store/appStore';
import { useSpaceStore } from '../store/spaceStore';

export const MAX_JUMP_ROWS = 12;
export const VAULT_SEARCH_DELAY_MS = 150;
const FOCUS_DELAY_MS = 20;

export type QuickSearchItem =
  | { kind: 'contact'; id: string; title: string; sub: string; isSelfNotes: boolean }
  | { kind: 'channel'; spaceId: string; channelId: string; title: string; sub: string }
  | { kind: 'hit'; hit: VaultSearchHit };

/** Contacts, then channels, whose names match; at most twelve. */
export function jumpRows(query: string, contacts: readonly ContactRecord[], spaces: readonly SpaceSummary[], selfLabel: string, localLabel: string): QuickSearchItem[] {
  const q = query.trim().toLowerCase();
  const rows: QuickSearchItem[] = [];
  for (const c of contacts) {
    const title = c.is_self_notes ? selfLabel : c.display_name;
    if ([title, c.display_name, c.peer_id].some((text) => text.toLowerCase().includes(q))) {
      rows.push({ kind: 'contact', id: c.peer_id, title, sub: c.is_self_notes ? localLabel : c.peer_id, isSelfNotes: c.is_self_notes });
    }
  }
  for (const space of spaces) {
    for (const ch of space.channels) {
      if (q === '' || ch.name.toLowerCase().includes(q) || space.name.toLowerCase().includes(q)) {
        rows.push({ kind: 'channel', spaceId: space.space_id, channelId: ch.channel_id, title: `#${ch.name}`, sub: space.name });
      }
    }
  }
  return rows.slice(0, MAX_JUMP_ROWS);
}

/** The keyboard switcher and local encrypted search. Nothing while closed. */
export function QuickSearchDialog() {
  const open = useAppStore((s) => s.activeModal === 'quickSearch');
  return open ? <QuickSearch /> : null;
}

function QuickSearch() {
  const { t } = useTranslation();
  const contacts = useAppStore((s) => s.contacts);
  const spaces = useSpaceStore((s) => s.spaces);
  const [query, setQuery] = useState('');
  const [hits, setHits] = useState<VaultSearchHit[]>([]);
  const [searching, setSearching] = useState(false);
  const [index, setIndex] = useState(0);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    const timer = setTimeout(() => input.current?.focus(), FOCUS_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);

  useEffect(() => {
    const trimmed = query.trim();
    if (trimmed === '' || !isInsideShell()) {
      setHits([]);
      setSearching(false);
      return;
    }
    let current = true;
    setSearching(true);
    const timer = setTimeout(() => {
      nativeApi
        .searchLocalVault(trimmed)
        .catch(() => [] as VaultSearchHit[])
        .then((found) => {
          if (!current) return;
          setHits(found);
          setSearching(false);
        });
    }, VAULT_SEARCH_DELAY_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [query]);

  const jumps = jumpRows(query, contacts, spaces, t('v5.noteToSelf'), t('v5.localVaultShort'));
  const rows: QuickSearchItem[] = query.trim() === '' ? jumps : [...jumps, ...hits.map((hit) => ({ kind: 'hit' as const, hit }))];
  const selected = rows.length === 0 ? 0 : Math.min(index, rows.length - 1);

  const close = () => {
    setQuery('');
    setHits([]);
    setIndex(0);
    useAppStore.getState().closeModal('quickSearch');
  };

  const openContact = async (peerId: string) => {
    useSpaceStore.getState().setActiveSection('dm');
    await useAppStore.getState().selectContact(peerId);
  };

  const activate = async (row: QuickSearchItem | undefined) => {
    if (!row) return;
    const app = useAppStore.getState();
    try {
      if (row.kind === 'contact') await openContact(row.id);
      else if (row.kind === 'channel') await useSpaceStore.getState().selectChannel(row.spaceId, row.channelId);
      else if (row.hit.kind === 'dm_message' && row.hit.peer_id) {
        await app.revealMessage(row.hit.peer_id, row.hit.msg_id, row.hit.sent_at_ms);
        app.highlightMessage(row.hit.msg_id);
      } else if (row.hit.space_id && row.hit.channel_id) {
        await useSpaceStore.getState().revealSpaceMessage(row.hit.space_id, row.hit.channel_id, row.hit.msg_id, row.hit.sent_at_ms);
        app.highlightMessage(row.hit.msg_id);
      }
    } catch {
      // the jump lands wherever the stores got to
    }
    close();
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (rows.length === 0) return;
    if (event.key === 'ArrowDown') setIndex((selected + 1) % rows.length);
    else if (event.key === 'ArrowUp') setIndex((selected - 1 + rows.length) % rows.length);
    else if (event.key === 'Enter') void activate(rows[selected]);
    else return;
    event.preventDefault();
  };

  const rowProps = (i: number) => ({
    className: `glass-panel${i === selected ? ' is-kbd-active' : ''}`,
    style: { padding: 10, gap: 2, textAlign: 'left' as const, cursor: 'pointer', width: '100%' },
    'aria-selected': i === selected,
    role: 'option',
    onMouseEnter: () => setIndex(i),
    onClick: () => void activate(rows[i]),
  });

  return (
    <ModalDialog
      open
      title={t('rich.quickSearchTitle')}
      icon={<Search size={18} aria-hidden="true" />}
      onClose={close}
      footer={
        <>
          <span className="field-hint" style={{ flex: 1, display: 'flex', gap: 6, alignItems: 'center' }}>
            <ShieldCheck size={14} aria-hidden="true" />
            {t('rich.quickSearchPrivacyNote')} · ↑↓ / Enter
          </span>
          <button type="button" className="quor-btn" onClick={close}>
            {t('common.cancel')}
          </button>
        </>
      }
    >
      {/* A plain text field: in a search field the first Escape empties it instead of closing the dialog. */}
      <input
        ref={input}
        type="text"
        className="quor-input"
        autoComplete="off"
        aria-label={t('rich.quickSearchPlaceholder')}
        placeholder={t('rich.quickSearchPlaceholder')}
        value={query}
        onChange={(e) => {
          setQuery(e.target.value);
          setIndex(0);
        }}
        onKeyDown={onKeyDown}
      />
      <div role="listbox" aria-label={t('rich.quickSearchTitle')} style={{ display: 'grid', gap: 6 }}>
        {jumps.length > 0 && <div className="sidebar-section-head">{t('rich.quickSearchJump')}</div>}
        {jumps.map((row, i) =>
          row.kind === 'contact' ? (
            <div key={`c:${row.id}`} {...rowProps(i)}>
              <span style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
                {row.isSelfNotes ? <NotebookPen size={15} aria-hidden="true" /> : <User size={15} aria-hidden="true" />}
                <strong>{row.title}</strong>
                <span className="mono field-hint">{row.isSelfNotes ? row.sub : `${row.sub.slice(0, 14)}…`}</span>
              </span>
            </div>
          ) : row.kind === 'channel' ? (
            <div key={`ch:${row.channelId}`} {...rowProps(i)}>
              <span style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
                <Hash size={15} aria-hidden="true" />
                <strong>{row.title}</strong>
                <span className="field-hint">{row.sub}</span>
              </span>
            </div>
          ) : null,
        )}
        {query.trim() !== '' && (
          <>
            <div className="sidebar-section-head" style={{ display: 'flex', gap: 6, alignItems: 'center' }}>
              {t('rich.quickSearchMessages')}
              {searching ? <LoaderCircle size={12} className="spin" aria-hidden="true" /> : <span>{hits.length}</span>}
            </div>
            {!searching && hits.length === 0 && <p className="field-hint">{t('rich.quickSearchEmpty')}</p>}
            {hits.map((hit, j) => (
              <div key={`h:${hit.kind}:${hit.msg_id}`} {...rowProps(jumps.length + j)}>
                <strong>{hit.title}</strong>
                <span className="field-hint">{hit.subtitle}</span>
                <span>{messagePreviewText(hit.snippet)}</span>
              </div>
            ))}
          </>
        )}
      </div>
    </ModalDialog>
  );
}
