import { useMemo, useState, type DragEvent } from 'react';
import { Hash, Lock, Pin, Plus, X } from 'lucide-react';
import { useStableActions } from '../components/useStableActions';
import { useAttempt } from '../components/useAttempt';
import { useTranslation } from 'react-i18next';
import { isInsideShell, saveFileDialog, spaceApi } from '../native';
import type { SpaceChannelSummary, SpaceSummary, StoredSpaceMessage } from '../native/types';
import { failureText, type PendingAttachment } from '../attachments/attachmentFiles';
import { formatMessageTime } from '../chat/messageTime';
import { useTooLongRefusal } from '../chat/useTooLongRefusal';
import { DatedMessages, FollowingMessageList, PaneEmptyState, PaneError, PaneFilterBar, PaneStatusStrip, usePaneFilter } from '../chat/paneParts';
import { MediaGallery } from '../gallery/MediaGallery';
import { POST_TEXT_JSON_BYTES } from '../chat/messageLength';
import { CreatePollDialog } from '../polls/CreatePollDialog';
import { messagePreviewText } from '../polls/inBand';
import { ForwardDialog, type ForwardSource } from '../search/ForwardDialog';
import { useAppStore } from '../store/appStore';
import { canPostTopLevel, isModeratorOrAbove, policyLabelKey } from '../store/spaceRoles';
import { useSpaceStore } from '../store/spaceStore';
import { EditChannelDialog, type ChannelEdit } from './EditChannelDialog';
import { EpochBehindNotice } from './EpochBehindNotice';
import { RefusedInvitationsNotice } from './RefusedInvitationsNotice';
import { ChannelHeader } from './ChannelHeader';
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
    <PaneEmptyState icon={Hash} title={t('spaces.selectHintTitle')} hint={t('spaces.selectHintDesc')}>
      <button type="button" className="quor-btn quor-btn-primary" onClick={() => setSpaceModal('createSpace')}>
        <Plus size={15} aria-hidden="true" />
        {t('spaces.createSpaceButton')}
      </button>
    </PaneEmptyState>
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
  const readingOlder = useSpaceStore((s) => s.olderByChannel[channelId] === 'loading');
  const activeThreadRootId = useSpaceStore((s) => s.activeThreadRootId);
  const highlighted = useAppStore((s) => s.highlightedMessageId);
  const showInspector = useAppStore((s) => s.showInspector);
  const myPeerId = useAppStore((s) => s.profile?.peer_id ?? null);
  const spaces = useSpaceStore.getState;
  const app = useAppStore.getState;
  const insideShell = isInsideShell();

  // Per-channel state lives here; the pane is keyed by the channel, so it starts afresh on a change.
  const [proofFor, setProofFor] = useState<string | null>(null);
  const [error, setShownError] = useState<string | null>(null);
  const setError = useTooLongRefusal(setShownError, 'spaces.postTooLong');
  const { editingId, startEdit, stopEdit, saveEdit } = useSpaceMessageEditing(spaceId, channelId, setError);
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
  const policyTitle = t(policyLabelKey(space.transport_policy) ?? '');
  const frame: ComposerFrame = { attachment, setAttachment, setError };

  const shown = useMemo(() => filterSpaceMessages(messages, filterText), [messages, filterText]);
  const pinned = useMemo(() => messages.filter((m) => m.is_pinned && !m.is_deleted), [messages]);
  const lastShownId = shown.at(-1)?.id ?? null;

  const showing = (id: string) => {
    setFilterText('');
    app().highlightMessage(id);
  };
  const ignore = () => {};
  const attempt = useAttempt(setError);

  const actions = useStableActions<SpaceCardActions>({
    toggleReaction: (m, emoji) => attempt(() => spaces().toggleSpaceReaction(spaceId, channelId, m.id, emoji)),
    openThread: (m) => void spaces().openThread(spaceId, channelId, m.id).catch(ignore),
    toggleStar: (m) => void app().toggleStarredMessage('space', m.id, { spaceId, channelId }).catch(ignore),
    forward: (m) => setForwardSource({ scope: 'space', msgId: m.id, preview: spacePreview(m) }),
    togglePin: (m) => void spaces().pinSpaceMessage(spaceId, channelId, m.id, !m.is_pinned).catch(ignore),
    startEdit,
    saveEdit,
    cancelEdit: stopEdit,
    remove: (m) => void spaces().deleteSpaceMessage(spaceId, channelId, m.id).catch(ignore),
    toggleProof: (id) => setProofFor((current) => (current === id ? null : id)),
  });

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
      <ChannelHeader
        space={space}
        channel={channel}
        policyTitle={policyTitle}
        handlers={{ setTimer: (seconds) => void setTimer(seconds), toggleFilter: filter.toggleFilter, openGallery: () => setGalleryOpen(true), exportTranscript: () => void exportTranscript(), editChannel: () => setEditChannel(channel) }}
      />
      <EpochBehindNotice space={space} />
      <RefusedInvitationsNotice space={space} />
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
      <FollowingMessageList
        lastId={lastShownId}
        highlightedId={highlighted}
        onNearTop={() => void spaces().loadOlderMessages(spaceId, channelId).catch(ignore)}
        loadingNote={readingOlder ? t('spaces.loadingOlderPosts') : null}
      >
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
      <PaneError error={error} />
      <SpaceComposer space={space} channel={channel} threadRootId={null} frame={frame} onOpenPoll={() => setPollOpen(true)} />
      <EditChannelDialog channel={editChannel} onClose={() => setEditChannel(null)} onSave={saveChannel} />
      <CreatePollDialog
        open={pollOpen}
        onClose={() => setPollOpen(false)}
        textBound={POST_TEXT_JSON_BYTES}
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
