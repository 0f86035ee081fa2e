import type { ReactNode } from 'react';
import { Lock, MessageSquareLock, Plus, RadioTower, Search, Settings, ShieldCheck, Star } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { useAppStore, type ActiveModal } from '../store/appStore';
import { useSpaceStore } from '../store/spaceStore';
import { badgeText, directUnread, isOnline, spaceGradient, spaceInitials } from './railModel';

function RailButton(props: {
  label: string;
  tooltip?: string;
  active?: boolean;
  className?: string;
  onClick: () => void;
  children: ReactNode;
}) {
  const { label, tooltip, active = false, className = 'quor-icon-btn', onClick, children } = props;
  return (
    <button
      type="button"
      className={`${className}${active ? ' is-active' : ''}`}
      title={tooltip ?? label}
      aria-label={label}
      aria-pressed={active}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

/** The narrow navigation at the window's left edge. */
export function LeftRail() {
  const { t } = useTranslation();
  const profile = useAppStore((s) => s.profile);
  const contacts = useAppStore((s) => s.contacts);
  const network = useAppStore((s) => s.network);
  const reachable = useAppStore((s) => s.programReachable);
  const activeModal = useAppStore((s) => s.activeModal);
  const setActiveModal = useAppStore((s) => s.setActiveModal);
  const lockVault = useAppStore((s) => s.lockVault);
  const activeSection = useSpaceStore((s) => s.activeSection);
  const spaces = useSpaceStore((s) => s.spaces);
  const selectedSpaceId = useSpaceStore((s) => s.selectedSpaceId);
  const setActiveSection = useSpaceStore((s) => s.setActiveSection);
  const selectSpace = useSpaceStore((s) => s.selectSpace);
  const setSpaceModal = useSpaceStore((s) => s.setSpaceModal);

  const unread = directUnread(contacts);
  const online = reachable && isOnline(network);
  const toggleModal = (modal: ActiveModal) => () => setActiveModal(modal);

  return (
    <nav className="workspace-rail" aria-label={t('app.name')}>
      <div className="rail-group">
        <span className="brand-mark rail-brand" title={`${t('app.name')} · ${t('app.e2eeBadge')}`}>
          <ShieldCheck size={20} aria-hidden="true" />
        </span>
        <RailButton
          label={t('rail.directMessages')}
          active={activeSection === 'dm' && activeModal === null}
          onClick={() => {
            setActiveModal(null);
            setActiveSection('dm');
          }}
        >
          <MessageSquareLock size={19} aria-hidden="true" />
          {unread > 0 && <span className="rail-badge">{badgeText(unread)}</span>}
        </RailButton>
        <span className="rail-divider" aria-hidden="true" />
        <div className="rail-spaces scroller">
          {spaces.map((space) => (
            <button
              key={space.space_id}
              type="button"
              className={`space-rail-btn${activeSection === 'space' && selectedSpaceId === space.space_id ? ' is-active' : ''}`}
              style={{ background: spaceGradient(space.space_id) }}
              title={`${space.name} · MLS Epoch #${space.current_epoch}`}
              aria-label={space.name}
              onClick={() => {
                setActiveModal(null);
                void selectSpace(space.space_id).catch(() => {});
              }}
            >
              {spaceInitials(space.name)}
              {space.unread_total > 0 && <span className="rail-badge">{badgeText(space.unread_total)}</span>}
            </button>
          ))}
        </div>
        <RailButton
          label={t('spaces.createSpaceTooltip')}
          className="quor-icon-btn space-add-btn"
          onClick={() => setSpaceModal('createSpace')}
        >
          <Plus size={19} aria-hidden="true" />
        </RailButton>
      </div>
      <div className="rail-group">
        <RailButton
          label={t('rich.quickSearchTitle')}
          tooltip={`${t('rich.quickSearchTitle')} (⌘K)`}
          active={activeModal === 'quickSearch'}
          onClick={toggleModal('quickSearch')}
        >
          <Search size={18} aria-hidden="true" />
        </RailButton>
        <RailButton
          label={t('v9.starredTitle')}
          tooltip={`${t('v9.starredTitle')} (⌘B)`}
          active={activeModal === 'starred'}
          onClick={toggleModal('starred')}
        >
          <Star size={18} aria-hidden="true" />
        </RailButton>
        <RailButton label={t('rail.network')} active={activeModal === 'network'} onClick={toggleModal('network')}>
          <RadioTower size={19} aria-hidden="true" />
          <span className={`rail-dot${online ? '' : ' offline'}`} aria-hidden="true" />
        </RailButton>
        {profile?.passphrase_protected && (
          <RailButton label={t('rail.lockVault')} onClick={() => void lockVault().catch(() => {})}>
            <Lock size={18} aria-hidden="true" />
          </RailButton>
        )}
        <RailButton label={t('rail.settings')} active={activeModal === 'settings'} onClick={toggleModal('settings')}>
          <Settings size={19} aria-hidden="true" />
        </RailButton>
      </div>
    </nav>
  );
}
