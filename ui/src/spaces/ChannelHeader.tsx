import { useState } from 'react';
import { Download, Eye, FolderOpen, Hash, Headphones, Megaphone, Search, Settings, ShieldCheck, SlidersHorizontal, Timer, Users } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { isInsideShell } from '../native';
import type { SpaceChannelSummary, SpaceSummary } from '../native/types';
import { useHuddleStore } from '../calls/huddleStore';
import { useAppStore } from '../store/appStore';
import { DisappearingTimerSelect, disappearingTimerLabel } from '../chat/DisappearingTimerSelect';
import { HeaderMenu, HeaderMenuItem } from '../chat/HeaderMenu';
import { isModeratorOrAbove } from '../store/spaceRoles';
import { useSpaceStore } from '../store/spaceStore';
import { useChannelHuddle } from './huddleView';

export interface ChannelHeaderHandlers {
  setTimer(seconds: number): void;
  toggleFilter(): void;
  openGallery(): void;
  exportTranscript(): void;
  editChannel(): void;
}

/** The channel's disappearing timer: a choice for those who moderate, else a note while one is set. */
function ChannelTimer(props: {
  seconds: number;
  mayModerate: boolean;
  onChoose: (seconds: number) => void;
  choiceClass: string;
  noteClass: string;
  iconSize: number;
  noteIconSize?: number;
}) {
  const { t } = useTranslation();
  if (props.mayModerate) {
    return (
      <label className={props.choiceClass} title={t('v4.timerTooltip')}>
        <Timer size={props.iconSize} aria-hidden="true" />
        <DisappearingTimerSelect seconds={props.seconds} onChoose={props.onChoose} />
      </label>
    );
  }
  if (props.seconds <= 0) return null;
  return (
    <span className={props.noteClass} title={t('v4.timerTooltip')}>
      <Timer size={props.noteIconSize ?? props.iconSize} aria-hidden="true" />
      {disappearingTimerLabel(t, props.seconds)}
    </span>
  );
}

/** The channel's name, epoch and topic, with the huddle, timer, filter, gallery, export and admin controls. */
export function ChannelHeader(props: { space: SpaceSummary; channel: SpaceChannelSummary; policyTitle: string; handlers: ChannelHeaderHandlers }) {
  const { space, channel, policyTitle, handlers } = props;
  const { t } = useTranslation();
  const showInspector = useAppStore((s) => s.showInspector);
  const huddle = useChannelHuddle(channel.channel_id);
  const spaces = useSpaceStore.getState;
  const app = useAppStore.getState;
  const insideShell = isInsideShell();
  const mayModerate = isModeratorOrAbove(space.my_role);
  const announcement = channel.write_policy === 'moderators_and_above';
  const ttl = channel.disappearing_ttl_secs ?? 0;
  const spaceId = space.space_id;
  const channelId = channel.channel_id;
  const inHuddle = huddle.joined;
  const huddlers = huddle.participants;
  const ignore = () => {};
  const [menuOpen, setMenuOpen] = useState(false);
  const closeMenu = () => setMenuOpen(false);
  const huddleLabel = inHuddle
    ? t('v13.inHuddleLabel', { count: Math.max(1, huddlers) })
    : huddlers > 0
      ? t('v13.joinHuddleCount', { count: huddlers })
      : t('v13.huddleShort');
  // What a narrow pane folds away from the header is offered in its ⋮ menu instead.
  const folded = (label: string, icon: typeof Search, run: () => void, options: { pressed?: boolean; disabled?: boolean } = {}) => (
    <HeaderMenuItem
      label={label}
      icon={icon}
      foldedOnly
      pressed={options.pressed}
      disabled={options.disabled}
      onSelect={() => {
        closeMenu();
        run();
      }}
    />
  );
  const openSettings = () => spaces().setSpaceModal('spaceMembers', 'settings');

  return (
    <header className="chat-header">
      <div className="chat-header-left" style={{ minWidth: 0 }}>
        <span className="avatar-circle" style={{ width: 36, height: 36, borderRadius: 10 }} aria-hidden="true">
          {announcement ? <Megaphone size={17} color="var(--warning)" /> : <Hash size={17} />}
        </span>
        <div style={{ minWidth: 0 }}>
          <div style={{ display: 'flex', alignItems: 'center', gap: 6, minWidth: 0 }}>
            <h2 className="channel-name" style={{ fontSize: 15, margin: 0 }} title={`#${channel.name}`}>
              #{channel.name}
            </h2>
            <span className="quor-pill accent mono">
              <ShieldCheck size={11} aria-hidden="true" />
              MLS E{space.current_epoch} · {space.confirmation_tag_short.slice(0, 8)}
            </span>
            {announcement && <span className="quor-pill warning">{t('spaces.announcementBadge')}</span>}
          </div>
          <div className="contact-preview">{channel.topic !== '' ? channel.topic : policyTitle}</div>
        </div>
      </div>
      <div className="chat-header-actions">
        <button
          type="button"
          className={`quor-btn${inHuddle ? ' quor-btn-accent' : ''}`}
          title={inHuddle ? t('v13.leaveHuddle') : t('v13.joinHuddleTooltip')}
          aria-label={huddleLabel}
          onClick={() =>
            void (inHuddle ? useHuddleStore.getState().leaveHuddle() : useHuddleStore.getState().joinHuddle(spaceId, channelId, channel.name)).catch(ignore)
          }
        >
          <Headphones size={15} aria-hidden="true" />
          <span className="btn-label huddle-label">{huddleLabel}</span>
          {huddlers > 0 && (
            <span className="huddle-count" aria-hidden="true">
              {huddlers}
            </span>
          )}
        </button>
        <ChannelTimer
          seconds={ttl}
          mayModerate={mayModerate}
          onChoose={handlers.setTimer}
          choiceClass={`timer-select-wrap header-secondary${ttl > 0 ? ' is-active' : ''}`}
          noteClass="quor-pill warning header-secondary"
          iconSize={14}
          noteIconSize={11}
        />
        <button
          type="button"
          className="quor-icon-btn header-secondary"
          title={`${t('v6.filterChatTooltip')} (⌘F)`}
          aria-label={t('v6.filterChatTooltip')}
          onClick={handlers.toggleFilter}
        >
          <Search size={16} aria-hidden="true" />
        </button>
        <button type="button" className="quor-icon-btn header-secondary" title={t('v8.mediaGalleryTitle')} aria-label={t('v8.mediaGalleryTitle')} onClick={handlers.openGallery}>
          <FolderOpen size={16} aria-hidden="true" />
        </button>
        <button
          type="button"
          className="quor-icon-btn header-secondary"
          title={t('v5.exportMarkdown')}
          aria-label={t('v5.exportMarkdown')}
          disabled={!insideShell}
          onClick={handlers.exportTranscript}
        >
          <Download size={16} aria-hidden="true" />
        </button>
        {mayModerate && (
          <button type="button" className="quor-icon-btn header-secondary" title={t('v5.editChannelTitle')} aria-label={t('v5.editChannelTitle')} onClick={handlers.editChannel}>
            <SlidersHorizontal size={16} aria-hidden="true" />
          </button>
        )}
        <button
          type="button"
          className={`quor-btn header-secondary${showInspector ? ' quor-btn-accent' : ''}`}
          title={t('chat.inspectorToggle')}
          aria-label={t('chat.inspectorToggle')}
          aria-pressed={showInspector}
          onClick={() => app().toggleInspector()}
        >
          <Eye size={15} aria-hidden="true" />
          <span className="btn-label">{t('chat.inspectorToggle')}</span>
        </button>
        <button
          type="button"
          className="quor-btn"
          title={t('spaces.membersAndRoles')}
          onClick={() => spaces().setSpaceModal('spaceMembers', 'members')}
        >
          <Users size={15} aria-hidden="true" />
          {space.members.length}
        </button>
        <button type="button" className="quor-icon-btn header-secondary" title={t('spaces.spaceSettings')} aria-label={t('spaces.spaceSettings')} onClick={openSettings}>
          <Settings size={16} aria-hidden="true" />
        </button>
        <HeaderMenu label={t('v5.moreActions')} open={menuOpen} onToggle={() => setMenuOpen((o) => !o)} className="header-overflow">
          <ChannelTimer
            seconds={ttl}
            mayModerate={mayModerate}
            onChoose={handlers.setTimer}
            choiceClass="header-menu-item folded-only timer-select-wrap"
            noteClass="header-menu-item folded-only"
            iconSize={15}
          />
          {folded(t('v6.filterChatTooltip'), Search, handlers.toggleFilter)}
          {folded(t('v8.mediaGalleryTitle'), FolderOpen, handlers.openGallery)}
          {folded(t('v5.exportMarkdown'), Download, handlers.exportTranscript, { disabled: !insideShell })}
          {mayModerate && folded(t('v5.editChannelTitle'), SlidersHorizontal, handlers.editChannel)}
          {folded(t('chat.inspectorToggle'), Eye, () => app().toggleInspector(), { pressed: showInspector })}
          {folded(t('spaces.spaceSettings'), Settings, openSettings)}
        </HeaderMenu>
      </div>
    </header>
  );
}
