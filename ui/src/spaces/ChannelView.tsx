import { useMemo, useState, type DragEvent } from 'react';
import { Download, Eye, FolderOpen, Hash, Headphones, Lock, Megaphone, Pin, Plus, Search, Settings, ShieldCheck, SlidersHorizontal, Timer, Users, X } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { isInsideShell, saveFileDialog, spaceApi } from '../native';
import type { SpaceChannelSummary, SpaceSummary, StoredSpaceMessage } from '../native/types';
import { failureText, type PendingAttachment } from '../attachments/attachmentFiles';
import { formatMessageTime } from '../chat/messageTime';
import { DatedMessages, FollowingMessageList, PaneFilterBar, PaneStatusStrip, usePaneFilter } from '../chat/paneParts';
import { MediaGallery } from '../gallery/MediaGallery';
import { CreatePollDialog } from '../polls/CreatePollDialog';
import { messagePreviewText } from '../polls/inBand';
import { DISAPPEARING_TIMER_CHOICES } from '../prefs/preferences';
import { ForwardDialog, type ForwardSource } from '../search/ForwardDialog';
import { useAppStore } from '../store/appStore';
import { canPostTopLevel, isModeratorOrAbove, policyLabelKey } from '../store/spaceRoles';
import { useSpaceStore } from '../store/spaceStore';
import { EditChannelDialog, type ChannelEdit } from './EditChannelDialog';
import { useHuddleStore } from '../calls/huddleStore';
import { useChannelHuddle } from './huddleView';
import { spacePreview, useSpaceMessageEditing } from './messageParts';
import { SpaceComposer, takeAttachment, type ComposerFrame } from './SpaceComposer';
import { SpaceMessageCard, type SpaceCardActions } from './SpaceMessageCard';
import { ThreadDrawer } from './ThreadDrawer';

const NO_MESSAGES: StoredSpaceMessage[] = [];

/** Messages the channel filter keeps: all for a blank query, else live ones matching text, sender or file name. */
export function filterSpaceMessages(messages: readonly StoredSpaceMessage[], filterText: string): StoredSpaceMessage[] {
  const q = filterText.trim().toLowerCase();
  if (q === '') return [...messages];
  return messages.filter(
    (m) =>
      !m.is_deleted &&
      (m.text.toLowerCase().includes(q) || m.sender_name.toLowerCase().includes(q) || (m.attachment?.filename.toLowerCase().includes(q) ?? false)),
  );
}

function EmptyChannelPane() {
  const { t } = useTranslation();
  const setSpaceModal = useSpaceStore((s) => s.setSpaceModal);
  return (
    <section className="chat-pane">
      <div className="empty-state">
        <span className="brand-mark" aria-hidden="true">
          <Hash size={22} />
        </span>
        <h2>{t('spaces.selectHintTitle')}</h2>
        <p>{t('spaces.selectHintDesc')}</p>
        <button type="button" className="quor-btn quor-btn-primary" onClick={() => setSpaceModal('createSpace')}>
          <Plus size={15} aria-hidden="true" />
          {t('spaces.createSpaceButton')}
        </button>
      </div>
    </section>
  );
}

/** The selected channel beside the workspace sidebar, with the thread drawer in its second column. */
export function ChannelView() {
  const space = useSpaceStore((s) => s.spaces.find((x) => x.space_id === s.selectedSpaceId) ?? null);
  const selectedChannelId = useSpaceStore((s) => s.selectedChannelId);
  const channel = space?.channels.find((c) => c.channel_id === selectedChannelId) ?? null;
  const threadOpen = useSpaceStore((s) => s.activeThreadRootId !== null);
  if (!space || !channel) return <EmptyChannelPane />;
  return (
    <div className={`space-workspace-body${threadOpen ? ' has-thread' : ''}`}>
      <ChannelPane key={channel.channel_id} space={space} channel={channel} />
      {threadOpen && <ThreadDrawer />}
    </div>
  );
}

function ChannelPane({ space, channel }: { space: SpaceSummary; channel: SpaceChannelSummary }) {
  const { t } = useTranslation();
  const spaceId = space.space_id;
  const channelId = channel.channel_id;
  const messages = useSpaceStore((s) => s.messagesByChannel[channelId] ?? NO_MESSAGES);
  const activeThreadRootId = useSpaceStore((s) => s.activeThreadRootId);
  const highlighted = useAppStore((s) => s.highlightedMessageId);
  const showInspector = useAppStore((s) => s.showInspector);
  const myPeerId = useAppStore((s) => s.profile?.peer_id ?? null);
  const huddle = useChannelHuddle(channelId);
  const spaces = useSpaceStore.getState;
  const app = useAppStore.getState;
  const insideShell = isInsideShell();

  // Per-channel state lives here; the pane is keyed by the channel, so it starts afresh on a change.
  const [proofFor, setProofFor] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const { editingId, setEditingId, saveEdit } = useSpaceMessageEditing(spaceId, channelId, setError);
  const [status, setStatus] = useState<string | null>(null);
  const [editChannel, setEditChannel] = useState<SpaceChannelSummary | null>(null);
  const filter = usePaneFilter();
  const { filterText, setFilterText } = filter;
  const [galleryOpen, setGalleryOpen] = useState(false);
  const [forwardSource, setForwardSource] = useState<ForwardSource | null>(null);
  const [pollOpen, setPollOpen] = useState(false);
  const [attachment, setAttachment] = useState<PendingAttachment | null>(null);
  const [dragOver, setDragOver] = useState(false);

  const mayPost = canPostTopLevel(space.my_role, channel.write_policy);
  const mayModerate = isModeratorOrAbove(space.my_role);
  const announcement = channel.write_policy === 'moderators_and_above';
  const policyTitle = t(policyLabelKey(space.transport_policy) ?? '');
  const ttl = channel.disappearing_ttl_secs ?? 0;
  const frame: ComposerFrame = { attachment, setAttachment, setError };

  const shown = useMemo(() => filterSpaceMessages(messages, filterText), [messages, filterText]);
  const pinned = useMemo(() => messages.filter((m) => m.is_pinned && !m.is_deleted), [messages]);
  const lastShownId = shown.at(-1)?.id ?? null;

  const showing = (id: string) => {
    setFilterText('');
    app().highlightMessage(id);
  };
  const ignore = () => {};

  const actions: SpaceCardActions = {
    toggleReaction: (m, emoji) => spaces().toggleSpaceReaction(spaceId, channelId, m.id, emoji),
    openThread: (m) => void spaces().openThread(spaceId, channelId, m.id).catch(ignore),
    toggleStar: (m) => void app().toggleStarredMessage('space', m.id, { spaceId, channelId }).catch(ignore),
    forward: (m) => setForwardSource({ scope: 'space', msgId: m.id, preview: spacePreview(m) }),
    togglePin: (m) => void spaces().pinSpaceMessage(spaceId, channelId, m.id, !m.is_pinned).catch(ignore),
    startEdit: (m) => setEditingId(m.id),
    saveEdit,
    cancelEdit: () => setEditingId(null),
    remove: (m) => void spaces().deleteSpaceMessage(spaceId, channelId, m.id).catch(ignore),
    toggleProof: (id) => setProofFor((current) => (current === id ? null : id)),
  };

  const setTimer = async (seconds: number) => {
    setError(null);
    try {
      await spaces().setChannelDisappearingTimer(spaceId, channelId, seconds);
    } catch (reason) {
      setError(failureText(reason));
    }
  };

  const exportTranscript = async () => {
    if (!insideShell) return;
    const path = await saveFileDialog({ defaultPath: `quorvane-${channel.name}.md`, filters: [{ name: 'Markdown', extensions: ['md'] }] }).catch(() => null);
    if (path === null) return;
    setStatus(t('v5.exportingStep'));
    try {
      const count = await spaceApi.exportChannelTranscript(spaceId, channelId, 'markdown', path);
      setStatus(t('v5.exportedResult', { count, time: formatMessageTime(Date.now()) }));
    } catch (reason) {
      setStatus(null);
      setError(failureText(reason));
    }
  };

  const saveChannel = async (edit: ChannelEdit) => {
    setError(null);
    try {
      await spaces().updateChannel(spaceId, channelId, edit.name, edit.topic, edit.writePolicy);
      setEditChannel(null);
      setStatus(t('v5.channelUpdatedResult', { name: edit.name, time: formatMessageTime(Date.now()) }));
    } catch (reason) {
      setError(failureText(reason));
    }
  };

  const onDrag = (event: DragEvent, over: boolean) => {
    event.preventDefault();
    setDragOver(over && mayPost);
  };

  const inHuddle = huddle.joined;
  const huddlers = huddle.participants;

  return (
    <section
      className={`chat-pane${dragOver ? ' is-drag-over' : ''}`}
      onDragOver={(e) => onDrag(e, true)}
      onDragLeave={(e) => onDrag(e, false)}
      onDrop={(e) => {
        onDrag(e, false);
        if (mayPost) void takeAttachment(frame, e.dataTransfer.files[0]);
      }}
    >
      <header className="chat-header">
        <div className="chat-header-left" style={{ minWidth: 0 }}>
          <span className="avatar-circle" style={{ width: 36, height: 36, borderRadius: 10 }} aria-hidden="true">
            {announcement ? <Megaphone size={17} color="var(--warning)" /> : <Hash size={17} />}
          </span>
          <div style={{ minWidth: 0 }}>
            <div style={{ display: 'flex', alignItems: 'center', gap: 6, flexWrap: 'wrap' }}>
              <h2 className="channel-name" style={{ fontSize: 15, margin: 0 }}>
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
            onClick={() =>
              void (inHuddle ? useHuddleStore.getState().leaveHuddle() : useHuddleStore.getState().joinHuddle(spaceId, channelId, channel.name)).catch(ignore)
            }
          >
            <Headphones size={15} aria-hidden="true" />
            {inHuddle
              ? t('v13.inHuddleLabel', { count: Math.max(1, huddlers) })
              : huddlers > 0
                ? t('v13.joinHuddleCount', { count: huddlers })
                : t('v13.huddleShort')}
          </button>
          {mayModerate ? (
            <label className={`timer-select-wrap${ttl > 0 ? ' is-active' : ''}`} title={t('v4.timerTooltip')}>
              <Timer size={14} aria-hidden="true" />
              <select className="timer-select" aria-label={t('v4.timerTooltip')} value={ttl} onChange={(e) => void setTimer(Number(e.target.value))}>
                {DISAPPEARING_TIMER_CHOICES.map((seconds) => (
                  <option key={seconds} value={seconds}>
                    {t(`v4.ttl_${seconds}`)}
                  </option>
                ))}
              </select>
            </label>
          ) : (
            ttl > 0 && (
              <span className="quor-pill warning" title={t('v4.timerTooltip')}>
                <Timer size={11} aria-hidden="true" />
                {t(`v4.ttl_${ttl}`)}
              </span>
            )
          )}
          <button
            type="button"
            className="quor-icon-btn"
            title={`${t('v6.filterChatTooltip')} (⌘F)`}
            aria-label={t('v6.filterChatTooltip')}
            onClick={filter.toggleFilter}
          >
            <Search size={16} aria-hidden="true" />
          </button>
          <button type="button" className="quor-icon-btn" title={t('v8.mediaGalleryTitle')} aria-label={t('v8.mediaGalleryTitle')} onClick={() => setGalleryOpen(true)}>
            <FolderOpen size={16} aria-hidden="true" />
          </button>
          <button
            type="button"
            className="quor-icon-btn"
            title={t('v5.exportMarkdown')}
            aria-label={t('v5.exportMarkdown')}
            disabled={!insideShell}
            onClick={() => void exportTranscript()}
          >
            <Download size={16} aria-hidden="true" />
          </button>
          {mayModerate && (
            <button type="button" className="quor-icon-btn" title={t('v5.editChannelTitle')} aria-label={t('v5.editChannelTitle')} onClick={() => setEditChannel(channel)}>
              <SlidersHorizontal size={16} aria-hidden="true" />
            </button>
          )}
          <button type="button" className={`quor-btn${showInspector ? ' quor-btn-accent' : ''}`} aria-pressed={showInspector} onClick={() => app().toggleInspector()}>
            <Eye size={15} aria-hidden="true" />
            {t('chat.inspectorToggle')}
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
          <button
            type="button"
            className="quor-icon-btn"
            title={t('spaces.spaceSettings')}
            aria-label={t('spaces.spaceSettings')}
            onClick={() => spaces().setSpaceModal('spaceMembers', 'settings')}
          >
            <Settings size={16} aria-hidden="true" />
          </button>
        </div>
      </header>
      <PaneStatusStrip status={status} onClose={() => setStatus(null)} />
      {pinned.length > 0 && (
        <details className="pinned-banner">
          <summary>
            <Pin size={13} aria-hidden="true" /> {t('rich.pinnedBannerTitle', { count: pinned.length })}
          </summary>
          {pinned.map((m) => (
            <div key={m.id} className="pinned-item">
              <button type="button" className="pinned-jump-btn" onClick={() => showing(m.id)}>
                {m.sender_name}: {messagePreviewText(m.text) || m.attachment?.filename}
              </button>
              {mayModerate && (
                <button
                  type="button"
                  className="reaction-add-btn"
                  title={t('rich.unpinAction')}
                  aria-label={t('rich.unpinAction')}
                  onClick={() => void spaces().pinSpaceMessage(spaceId, channelId, m.id, false).catch(ignore)}
                >
                  <X size={13} aria-hidden="true" />
                </button>
              )}
            </div>
          ))}
        </details>
      )}
      <PaneFilterBar filter={filter} shown={shown.length} total={messages.length} closeLabel={t('common.cancel')} countClassName="quor-pill mono" />
      <FollowingMessageList lastId={lastShownId} highlightedId={highlighted}>
        <div className="glass-panel" style={{ alignSelf: 'center', maxWidth: 560, textAlign: 'center' }}>
          <strong>
            <Lock size={13} aria-hidden="true" /> {t('spaces.mlsBannerTitle', { epoch: space.current_epoch })}
          </strong>
          <p className="field-hint">{t('spaces.mlsBannerDesc', { channel: channel.name, policy: policyTitle })}</p>
        </div>
        <DatedMessages
          messages={shown}
          render={(m, deferred) => (
            <SpaceMessageCard
              message={m}
              own={myPeerId !== null && m.sender_peer_id === myPeerId}
              mayModerate={mayModerate}
              deferred={deferred}
              threadActive={activeThreadRootId === m.id}
              highlighted={highlighted === m.id}
              editing={editingId === m.id}
              showProof={showInspector || proofFor === m.id}
              actions={actions}
            />
          )}
        />
      </FollowingMessageList>
      {error !== null && (
        <div className="error-box" role="alert" style={{ margin: '0 16px 8px' }}>
          {error}
        </div>
      )}
      <SpaceComposer space={space} channel={channel} threadRootId={null} frame={frame} onOpenPoll={() => setPollOpen(true)} />
      <EditChannelDialog channel={editChannel} onClose={() => setEditChannel(null)} onSave={saveChannel} />
      <CreatePollDialog
        open={pollOpen}
        onClose={() => setPollOpen(false)}
        onSubmitPoll={(text) => spaces().sendSpaceMessageRich(spaceId, channelId, text, null, null)}
      />
      <ForwardDialog source={forwardSource} onClose={() => setForwardSource(null)} />
      <MediaGallery
        open={galleryOpen}
        title={`#${channel.name}`}
        messages={messages}
        onClose={() => setGalleryOpen(false)}
        onJumpToMessage={showing}
      />
    </section>
  );
}
