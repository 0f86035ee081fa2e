import { useState } from 'react';
import { BellOff, Binary, BellRing, Filter, Images, NotebookPen, Phone, ShieldCheck, Video, type LucideIcon } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import type { ContactRecord, TranscriptFormat } from '../native/types';
import { useCallStore } from '../calls/callStore';
import { useAppStore } from '../store/appStore';
import { DisappearingTimerSelect } from './DisappearingTimerSelect';
import { HeaderMenu, HeaderMenuItem } from './HeaderMenu';
import { avatarLetters } from '../components/avatarLetters';

export interface HeaderMenuHandlers {
  exportTranscript(format: TranscriptFormat): void;
  togglePinned(): void;
  openRename(): void;
  toggleBlocked(): void;
  clearHistory(): void;
  deleteContact(): void;
  setTimer(seconds: number): void;
  toggleMuted(): void;
  toggleFilter(): void;
  openGallery(): void;
}

/** The conversation header: who, their status, and the conversation's actions. */
export function ChatHeader(props: { contact: ContactRecord; online: boolean; typing: boolean; insideShell: boolean; handlers: HeaderMenuHandlers }) {
  const { contact, handlers } = props;
  const { t } = useTranslation();
  const showInspector = useAppStore((s) => s.showInspector);
  const toggleInspector = useAppStore((s) => s.toggleInspector);
  const setActiveModal = useAppStore((s) => s.setActiveModal);
  const startCall = useAppStore((s) => s.startCall);
  const [menuOpen, setMenuOpen] = useState(false);
  const [confirmClear, setConfirmClear] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const self = contact.is_self_notes;
  const ttl = contact.disappearing_ttl_secs ?? 0;
  const callIdle = useCallStore((s) => s.phase === 'idle');

  const closeMenu = () => {
    setMenuOpen(false);
    setConfirmClear(false);
    setConfirmDelete(false);
  };
  const item = (label: string, run: () => void, danger = false, disabled = false) => (
    <HeaderMenuItem label={label} onSelect={run} danger={danger} disabled={disabled} />
  );
  // What a narrow pane folds away from its header comes back as the first entries of the menu.
  const folded = (label: string, icon: LucideIcon, run: () => void, pressed?: boolean) => (
    <HeaderMenuItem
      label={label}
      icon={icon}
      pressed={pressed}
      foldedOnly
      onSelect={() => {
        closeMenu();
        run();
      }}
    />
  );
  const muteLabel = contact.is_muted ? t('v5.unmuteContact') : t('v5.muteContact');

  let badge;
  if (self) badge = <span className="quor-pill accent">{t('v5.localVaultOnlyBadge')}</span>;
  else if (contact.verification_status === 'verified') badge = <span className="quor-pill success">{t('sidebar.verifiedShort')}</span>;
  else if (contact.verification_status === 'key_changed') badge = <span className="quor-pill warning">{t('sidebar.keyChangedShort')}</span>;
  else badge = <span className="quor-pill">{t('sidebar.unverifiedShort')}</span>;

  return (
    <header className="chat-header">
      <div className="chat-header-left">
        <div className="avatar-wrap">
          <span className="avatar-circle" aria-hidden="true">
            {self ? <NotebookPen size={18} /> : avatarLetters(contact.display_name)}
          </span>
          {!self && props.online && <span className="presence-dot" aria-hidden="true" />}
        </div>
        <div style={{ minWidth: 0, overflow: 'hidden', display: 'grid', gap: 2 }}>
          <div style={{ display: 'flex', alignItems: 'center', gap: 6, minWidth: 0 }}>
            <h2 className="contact-name" style={{ fontSize: 15 }} title={self ? t('v5.noteToSelf') : contact.display_name}>
              {self ? t('v5.noteToSelf') : contact.display_name}
            </h2>
            {badge}
            {!self && props.typing && <span className="quor-pill accent">{t('chat.typing')}</span>}
            {!self && !props.typing && props.online && <span className="quor-pill success">{t('sidebar.online')}</span>}
          </div>
          <span className={self ? 'field-hint' : 'mono field-hint'} style={{ overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>
            {self ? t('v5.noteToSelfSubtitle') : contact.peer_id}
          </span>
        </div>
      </div>
      <div className="chat-header-actions" style={{ flex: 'none' }}>
        {!self && !contact.is_blocked && (
          <>
            <button type="button" className="quor-icon-btn" title={t('v11.audioCallTooltip')} aria-label={t('v11.audioCallTooltip')} disabled={!callIdle} onClick={() => void startCall(contact.peer_id, 'audio').catch(() => {})}>
              <Phone size={17} aria-hidden="true" />
            </button>
            <button type="button" className="quor-icon-btn" title={t('v11.videoCallTooltip')} aria-label={t('v11.videoCallTooltip')} disabled={!callIdle} onClick={() => void startCall(contact.peer_id, 'video').catch(() => {})}>
              <Video size={17} aria-hidden="true" />
            </button>
          </>
        )}
        <span className={`timer-select-wrap${ttl > 0 ? ' is-active' : ''}`}>
          <DisappearingTimerSelect seconds={ttl} onChoose={(seconds) => handlers.setTimer(seconds)} titled />
        </span>
        {!self && (
          <button type="button" className="quor-icon-btn header-secondary" title={muteLabel} aria-label={muteLabel} onClick={handlers.toggleMuted}>
            {contact.is_muted ? <BellOff size={17} aria-hidden="true" /> : <BellRing size={17} aria-hidden="true" />}
          </button>
        )}
        <button type="button" className="quor-icon-btn header-secondary" title={`${t('v6.filterChatTooltip')} (⌘F)`} aria-label={t('v6.filterChatTooltip')} onClick={handlers.toggleFilter}>
          <Filter size={17} aria-hidden="true" />
        </button>
        <button type="button" className="quor-icon-btn header-secondary" title={t('v8.mediaGalleryTitle')} aria-label={t('v8.mediaGalleryTitle')} onClick={handlers.openGallery}>
          <Images size={17} aria-hidden="true" />
        </button>
        <button
          type="button"
          className={`quor-icon-btn header-secondary${showInspector ? ' is-active' : ''}`}
          title={t('chat.inspectorToggle')}
          aria-label={t('chat.inspectorToggle')}
          aria-pressed={showInspector}
          onClick={toggleInspector}
        >
          <Binary size={17} aria-hidden="true" />
        </button>
        {!self && (
          <button
            type="button"
            className="quor-icon-btn header-secondary"
            title={t('chat.verifySafetyNumber')}
            aria-label={t('chat.verifySafetyNumber')}
            onClick={() => setActiveModal('safetyNumber')}
          >
            <ShieldCheck size={17} aria-hidden="true" />
          </button>
        )}
        <HeaderMenu
          label={t('v5.moreActions')}
          open={menuOpen}
          onToggle={() => {
            setMenuOpen((o) => !o);
            setConfirmClear(false);
            setConfirmDelete(false);
          }}
        >
          {!self && folded(muteLabel, contact.is_muted ? BellOff : BellRing, handlers.toggleMuted)}
          {folded(t('v6.filterChatTooltip'), Filter, handlers.toggleFilter)}
          {folded(t('v8.mediaGalleryTitle'), Images, handlers.openGallery)}
          {folded(t('chat.inspectorToggle'), Binary, toggleInspector, showInspector)}
          {!self && folded(t('chat.verifySafetyNumber'), ShieldCheck, () => setActiveModal('safetyNumber'))}
          <div className="header-menu-sep folded-only" />
          {item(contact.is_pinned ? t('v9.unpinChat') : t('v9.pinChat'), () => {
            closeMenu();
            handlers.togglePinned();
          })}
          {!self &&
            item(t('v9.renameContact'), () => {
              closeMenu();
              handlers.openRename();
            })}
          <div className="header-menu-sep" />
          {item(t('v5.exportMarkdown'), () => {
            closeMenu();
            handlers.exportTranscript('markdown');
          }, false, !props.insideShell)}
          {item(t('v5.exportJson'), () => {
            closeMenu();
            handlers.exportTranscript('json');
          }, false, !props.insideShell)}
          <div className="header-menu-sep" />
          {!self &&
            item(contact.is_blocked ? t('v9.unblockContact') : t('v9.blockContact'), () => {
              closeMenu();
              handlers.toggleBlocked();
            }, true)}
          {confirmClear
            ? item(t('v5.confirmClearHistory'), () => {
                closeMenu();
                handlers.clearHistory();
              }, true)
            : item(t('v5.clearHistory'), () => setConfirmClear(true), true)}
          {!self &&
            (confirmDelete
              ? item(t('v5.confirmDeleteContact'), () => {
                  closeMenu();
                  handlers.deleteContact();
                }, true)
              : item(t('v5.deleteContact'), () => setConfirmDelete(true), true))}
        </HeaderMenu>
      </div>
    </header>
  );
}
