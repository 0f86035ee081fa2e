import { useEffect, useRef, useState } from 'react';
import { Lock, MessageSquareText, X } from 'lucide-react';
import { useAttempt } from '../components/useAttempt';
import { useTranslation } from 'react-i18next';
import type { SpaceChannelSummary, SpaceSummary, StoredSpaceMessage } from '../native/types';
import type { PendingAttachment } from '../attachments/attachmentFiles';
import { ReactionBar } from '../chat/ReactionBar';
import { RowLabelsProvider } from '../chat/rowLabels';
import { formatMessageTime } from '../chat/messageTime';
import { AttachmentView } from '../attachments/AttachmentView';
import { MessageMarkup } from '../message/MessageMarkup';
import { CreatePollDialog } from '../polls/CreatePollDialog';
import { PollCard } from '../polls/PollCard';
import { parsePoll } from '../polls/inBand';
import { ForwardDialog, type ForwardSource } from '../search/ForwardDialog';
import { useAppStore } from '../store/appStore';
import { isModeratorOrAbove } from '../store/spaceRoles';
import { useSpaceStore } from '../store/spaceStore';
import { CopyButton, EditDeleteButtons, EditedAndExpiry, ForwardButton, SpaceDelivery, SpaceMessageBody, spacePreview, StarButton, useSpaceMessageEditing } from './messageParts';
import { RoleBadge } from './RoleBadge';
import { SpaceComposer, type ComposerFrame } from './SpaceComposer';

const NO_REPLIES: StoredSpaceMessage[] = [];

/** The open thread of the selected channel: root, replies and a reply composer. */
export function ThreadDrawer() {
  const space = useSpaceStore((s) => s.spaces.find((x) => x.space_id === s.selectedSpaceId) ?? null);
  const channelId = useSpaceStore((s) => s.selectedChannelId);
  const rootId = useSpaceStore((s) => s.activeThreadRootId);
  const root = useSpaceStore((s) => (channelId && rootId ? s.messagesByChannel[channelId]?.find((m) => m.id === rootId) : undefined));
  const channel = space?.channels.find((c) => c.channel_id === channelId);
  if (!space || !channel || !root) return null;
  return <Thread key={root.id} space={space} channel={channel} root={root} />;
}

function Thread({ space, channel, root }: { space: SpaceSummary; channel: SpaceChannelSummary; root: StoredSpaceMessage }) {
  const { t } = useTranslation();
  const spaceId = space.space_id;
  const channelId = channel.channel_id;
  const replies = useSpaceStore((s) => s.repliesByThread[root.id] ?? NO_REPLIES);
  const myPeerId = useAppStore((s) => s.profile?.peer_id ?? null);
  const spaces = useSpaceStore.getState;
  const mayModerate = isModeratorOrAbove(space.my_role);
  const [error, setError] = useState<string | null>(null);
  const { editingId, startEdit, stopEdit, saveEdit } = useSpaceMessageEditing(spaceId, channelId, setError);
  const [attachment, setAttachment] = useState<PendingAttachment | null>(null);
  const [forwardSource, setForwardSource] = useState<ForwardSource | null>(null);
  const [pollOpen, setPollOpen] = useState(false);
  const end = useRef<HTMLDivElement>(null);
  const frame: ComposerFrame = { attachment, setAttachment, setError };
  const lastReplyId = replies.at(-1)?.id ?? null;
  const ignore = () => {};

  useEffect(() => {
    end.current?.scrollIntoView?.({ behavior: 'smooth' });
  }, [lastReplyId]);

  const attempt = useAttempt(setError);
  const react = (m: StoredSpaceMessage, emoji: string) => attempt(() => spaces().toggleSpaceReaction(spaceId, channelId, m.id, emoji));
  const rootPoll = root.is_deleted ? null : parsePoll(root.text);

  return (
    <aside className="thread-drawer" aria-label={t('spaces.threadTitle')}>
      <header className="chat-header">
        <div className="chat-header-left">
          <MessageSquareText size={16} aria-hidden="true" />
          <strong title={t('spaces.threadTitle')}>{t('spaces.threadTitle')}</strong>
          <span className="quor-pill">{replies.length}</span>
        </div>
        <button type="button" className="quor-icon-btn" aria-label={t('common.cancel')} onClick={() => spaces().closeThread()}>
          <X size={16} aria-hidden="true" />
        </button>
      </header>
      <div className="thread-scroll scroller">
        <RowLabelsProvider>
          <div className="thread-root-card">
            <div className="space-msg-head">
              <strong>{root.sender_name}</strong>
              <RoleBadge role={root.sender_role} />
              <span className="field-hint">{formatMessageTime(root.sent_at_ms)}</span>
            </div>
            {root.attachment && <AttachmentView attachment={root.attachment} />}
            {rootPoll ? (
              <PollCard poll={rootPoll} reactions={root.reactions} onToggleVote={(emoji) => react(root, emoji)} />
            ) : (
              root.text !== '' && <MessageMarkup text={root.text} />
            )}
          </div>
          <div className="thread-divider">{t('spaces.threadRepliesCount', { count: replies.length })}</div>
          {replies.length === 0 && <p className="field-hint" style={{ textAlign: 'center' }}>{t('spaces.threadEmpty')}</p>}
          {replies.map((m) => {
            const own = myPeerId !== null && m.sender_peer_id === myPeerId;
            return (
              <div key={m.id} className="thread-reply-card" data-msg-id={m.id}>
                <div className="space-msg-head">
                  <strong>{m.sender_name}</strong>
                  <RoleBadge role={m.sender_role} />
                  <EditedAndExpiry message={m} />
                  <SpaceDelivery message={m} withRoads={false} />
                  <span className="mono field-hint" style={{ marginLeft: 'auto' }}>
                    <Lock size={10} aria-hidden="true" /> E{m.epoch}·#{m.generation} · {formatMessageTime(m.sent_at_ms)}
                  </span>
                </div>
                <SpaceMessageBody
                  message={m}
                  editing={editingId === m.id}
                  onVote={(emoji) => react(m, emoji)}
                  onSaveEdit={(text) => saveEdit(m, text)}
                  onCancelEdit={stopEdit}
                />
                {!m.is_deleted && (
                  <div className="space-msg-actions" style={{ marginLeft: 0 }}>
                    <ReactionBar reactions={m.reactions} onToggle={(emoji) => void react(m, emoji).catch(ignore)} />
                    <StarButton
                      message={m}
                      onToggle={() => void useAppStore.getState().toggleStarredMessage('space', m.id, { spaceId, channelId, threadRootId: root.id }).catch(ignore)}
                    />
                    <ForwardButton onForward={() => setForwardSource({ scope: 'space', msgId: m.id, preview: spacePreview(m) })} />
                    <CopyButton message={m} />
                    <EditDeleteButtons
                      message={m}
                      own={own}
                      mayModerate={mayModerate}
                      onEdit={() => startEdit(m)}
                      onDelete={() => void spaces().deleteSpaceMessage(spaceId, channelId, m.id).catch(ignore)}
                    />
                  </div>
                )}
              </div>
            );
          })}
          <div ref={end} />
        </RowLabelsProvider>
      </div>
      {error !== null && (
        <div className="error-box" role="alert" style={{ margin: '0 12px 8px' }}>
          {error}
        </div>
      )}
      <SpaceComposer space={space} channel={channel} threadRootId={root.id} frame={frame} onOpenPoll={() => setPollOpen(true)} />
      <CreatePollDialog
        open={pollOpen}
        onClose={() => setPollOpen(false)}
        onSubmitPoll={(text) => spaces().sendSpaceMessageRich(spaceId, channelId, text, root.id, null)}
      />
      <ForwardDialog source={forwardSource} onClose={() => setForwardSource(null)} />
    </aside>
  );
}
