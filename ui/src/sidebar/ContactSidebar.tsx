import { memo, useState } from 'react';
import { BellOff, Check, Copy, Network, NotebookPen, Pin, Radio, RadioTower, ShieldAlert, ShieldCheck, ShieldX, UserPlus } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import type { ContactRecord } from '../native/types';
import { draftKey } from '../chat/Composer';
import { copyTextToClipboard } from '../components/clipboard';
import { useFlash } from '../components/useFlash';
import { lastMessagePreviewText } from '../polls/inBand';
import { useAppStore } from '../store/appStore';
import { contactInitials, visibleContacts } from './contactList';

export const INVITE_COPIED_MS = 1_800;

const MODE_LABELS: Record<string, string> = { server_only: 'modes.serverOnly', lan_only: 'modes.lanOnly' };

function relayPillClass(state: string, mode: string): string {
  if (state === 'connected') return 'quor-pill success';
  if (state === 'connecting') return 'quor-pill warning';
  return mode === 'lan_only' ? 'quor-pill accent' : 'quor-pill';
}

// Memoised: a reload after each batch of incoming messages keeps the records that did not change.
const ContactRow = memo(function ContactRow(props: { contact: ContactRecord; selected: boolean; online: boolean; typing: boolean; draft: string }) {
  const { contact: c } = props;
  const { t } = useTranslation();
  const selectContact = useAppStore((s) => s.selectContact);
  const self = c.is_self_notes;

  let badge = null;
  if (c.unread_count > 0) {
    badge = (
      <span className="unread-badge" style={c.is_muted ? { opacity: 0.5 } : undefined} title={`${c.unread_count} ${t('sidebar.unread')}`}>
        {c.unread_count}
      </span>
    );
  } else if (self) badge = <span className="quor-pill">{t('v5.localVaultShort')}</span>;
  else if (c.verification_status === 'verified') badge = <ShieldCheck size={14} color="var(--success)" aria-label={t('sidebar.verifiedShort')} role="img" />;
  else if (c.verification_status === 'key_changed') badge = <ShieldAlert size={14} color="var(--warning)" aria-label={t('sidebar.keyChangedShort')} role="img" />;

  let preview;
  if (!self && props.typing) preview = <span style={{ color: 'var(--accent)', fontWeight: 700 }}>{t('chat.typing')}</span>;
  else if (!props.selected && props.draft.trim() !== '') {
    preview = (
      <span style={{ color: 'var(--warning)' }}>
        {t('v8.draftPrefix')}: {props.draft.trim()}
      </span>
    );
  } else preview = lastMessagePreviewText(c) || (self ? t('v5.noteToSelfSubtitle') : c.peer_id);

  return (
    <button type="button" className={`contact-row${props.selected ? ' is-selected' : ''}`} aria-current={props.selected} onClick={() => void selectContact(c.peer_id).catch(() => {})}>
      <span className="avatar-wrap">
        <span className="avatar-circle" aria-hidden="true">
          {self ? <NotebookPen size={17} /> : contactInitials(c.display_name)}
        </span>
        {!self && props.online && <span className="presence-dot" aria-hidden="true" />}
      </span>
      <span className="contact-meta">
        <span className="contact-top">
          <span style={{ display: 'flex', alignItems: 'center', gap: 4, minWidth: 0 }}>
            {c.is_pinned && <Pin size={12} aria-hidden="true" />}
            <span className="contact-name">{self ? t('v5.noteToSelf') : c.display_name}</span>
            {c.is_blocked ? (
              <ShieldX size={13} color="var(--danger)" aria-label={t('v9.blockedShort')} role="img" />
            ) : (
              c.is_muted && <BellOff size={12} aria-hidden="true" />
            )}
          </span>
          {badge}
        </span>
        <span className="contact-preview">{preview}</span>
      </span>
    </button>
  );
});

/** The list column of direct conversations. */
export function ContactSidebar() {
  const { t } = useTranslation();
  const profile = useAppStore((s) => s.profile);
  const contacts = useAppStore((s) => s.contacts);
  const selectedPeerId = useAppStore((s) => s.selectedPeerId);
  const network = useAppStore((s) => s.network);
  const typingByPeer = useAppStore((s) => s.typingByPeer);
  const drafts = useAppStore((s) => s.draftsByKey);
  const setActiveModal = useAppStore((s) => s.setActiveModal);
  const openSelfNotes = useAppStore((s) => s.openSelfNotes);
  const markAllRead = useAppStore((s) => s.markAllConversationsRead);
  const addFromLan = useAppStore((s) => s.addContactFromLan);
  const [search, setSearch] = useState('');
  const [unreadOnly, setUnreadOnly] = useState(false);
  const [copied, flashCopied] = useFlash(INVITE_COPIED_MS);

  const online = new Set(network?.online_peers ?? []);
  const unreadConversations = contacts.filter((c) => c.unread_count > 0).length;
  const mode = network?.transport_mode ?? profile?.transport_mode ?? 'server_only';
  const relayState = network?.relay_state ?? 'unconfigured';
  const lanPeers = network?.lan_peers ?? [];
  const shown = visibleContacts(contacts, search, unreadOnly);
  const relayKey = `common.${relayState}`;

  const copyInvite = async () => {
    if (profile?.invite_uri && (await copyTextToClipboard(profile.invite_uri))) flashCopied(true);
  };

  return (
    <aside className="sidebar-pane" aria-label={t('rail.directMessages')}>
      <div className="sidebar-header">
        <div style={{ minWidth: 0, display: 'grid' }}>
          <h2 style={{ fontSize: 16 }}>{t('app.name')}</h2>
          {profile && (
            <span className="mono field-hint" style={{ overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>
              {profile.display_name} · {profile.peer_id.slice(0, 14)}…
            </span>
          )}
        </div>
        <button type="button" className="quor-btn quor-btn-primary" onClick={() => setActiveModal('addContact')}>
          <UserPlus size={14} aria-hidden="true" />
          {t('sidebar.addContact')}
        </button>
      </div>
      <button
        type="button"
        className="quor-btn"
        style={{ margin: '0 14px 8px', justifyContent: 'space-between' }}
        onClick={() => setActiveModal('network')}
      >
        <span style={{ display: 'inline-flex', gap: 6, alignItems: 'center', minWidth: 0 }}>
          <Network size={14} aria-hidden="true" style={{ flex: 'none' }} />
          <span className="btn-label">{t(MODE_LABELS[mode] ?? 'modes.hybrid')}</span>
        </span>
        <span className={relayPillClass(relayState, mode)}>{t(relayKey, { defaultValue: relayState })}</span>
      </button>
      <input
        type="search"
        className="quor-input sidebar-search"
        style={{ width: 'auto' }}
        aria-label={t('sidebar.searchPlaceholder')}
        placeholder={t('sidebar.searchPlaceholder')}
        value={search}
        onChange={(e) => setSearch(e.target.value)}
      />
      {contacts.length > 0 && (
        <div className="sidebar-filter-row" style={{ whiteSpace: 'nowrap' }}>
          <button type="button" className={`sidebar-filter-pill${unreadOnly ? '' : ' is-active'}`} aria-pressed={!unreadOnly} onClick={() => setUnreadOnly(false)}>
            {t('v9.filterAll')}
          </button>
          <button type="button" className={`sidebar-filter-pill${unreadOnly ? ' is-active' : ''}`} aria-pressed={unreadOnly} onClick={() => setUnreadOnly((u) => !u)}>
            {t('v9.filterUnread')}
            {unreadConversations > 0 ? ` (${unreadConversations})` : ''}
          </button>
          {unreadConversations > 0 && (
            <button
              type="button"
              className="sidebar-filter-pill"
              style={{ marginLeft: 'auto' }}
              title={t('v9.markAllRead')}
              onClick={() => {
                setUnreadOnly(false);
                void markAllRead().catch(() => {});
              }}
            >
              {t('v9.markAllReadShort')}
            </button>
          )}
        </div>
      )}
      {profile && !contacts.some((c) => c.is_self_notes) && (
        <button type="button" className="quor-btn self-notes-quick-btn" style={{ margin: '0 14px 8px' }} onClick={() => void openSelfNotes().catch(() => {})}>
          <NotebookPen size={14} aria-hidden="true" />
          {t('v5.noteToSelf')}
          <span className="quor-pill">{t('v5.localVaultShort')}</span>
        </button>
      )}
      <div className="contact-list scroller">
        {shown.length === 0 ? (
          <div className="empty-state" style={{ height: 'auto' }}>
            <strong>{t('sidebar.emptyTitle')}</strong>
            <p className="field-hint">{t('sidebar.emptyDesc')}</p>
            <button type="button" className="quor-btn" onClick={() => void copyInvite()}>
              {copied ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />}
              {copied ? t('sidebar.copied') : t('sidebar.copyMyInvite')}
            </button>
            <button type="button" className="quor-btn" onClick={() => setActiveModal('network')}>
              <RadioTower size={14} aria-hidden="true" />
              {t('rail.network')}
            </button>
          </div>
        ) : (
          shown.map((c) => (
            <ContactRow
              key={c.peer_id}
              contact={c}
              selected={c.peer_id === selectedPeerId}
              online={online.has(c.peer_id)}
              typing={typingByPeer[c.peer_id] === true}
              draft={drafts[draftKey(c.peer_id)] ?? ''}
            />
          ))
        )}
      </div>
      {mode !== 'server_only' && (
        <details className="lan-drawer" open={lanPeers.length > 0}>
          <summary style={{ display: 'flex', alignItems: 'center', gap: 6, cursor: 'pointer' }}>
            <Radio size={14} aria-hidden="true" />
            <span style={{ flex: 1 }}>{t('sidebar.lanPeersTitle')}</span>
            <span className="quor-pill">{lanPeers.length}</span>
          </summary>
          {lanPeers.length === 0 ? (
            <p className="field-hint">{t('sidebar.lanPeersEmpty')}</p>
          ) : (
            lanPeers.map((peer) => (
              <div key={`${peer.peer_id}-${peer.endpoint_url}`} className="lan-peer-card">
                <div style={{ minWidth: 0, display: 'grid' }}>
                  <strong className="contact-name">{peer.display_name}</strong>
                  <span className="mono field-hint" style={{ wordBreak: 'break-all' }}>
                    {peer.endpoint_url}
                  </span>
                </div>
                <button type="button" className="quor-btn" onClick={() => void addFromLan(peer.endpoint_url).catch(() => {})}>
                  {t('sidebar.lanConnect')}
                </button>
              </div>
            ))
          )}
        </details>
      )}
    </aside>
  );
}
