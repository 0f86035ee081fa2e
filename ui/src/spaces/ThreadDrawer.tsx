import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from 'react';
import { LoaderCircle, Lock, MessageSquareText, X } from 'lucide-react';
import { useAttempt } from '../components/useAttempt';
import { useTranslation } from 'react-i18next';
import type { SpaceChannelSummary, SpaceSummary, StoredSpaceMessage } from '../native/types';
import type { PendingAttachment } from '../attachments/attachmentFiles';
import { ReactionBar } from '../chat/ReactionBar';
import { RowLabelsProvider } from '../chat/rowLabels';
import { formatMessageTime } from '../chat/messageTime';
import { useTooLongRefusal } from '../chat/useTooLongRefusal';
import { NEAR_TOP_PX } from '../chat/paneParts';
import { AttachmentView } from '../attachments/AttachmentView';
import { MessageMarkup } from '../message/MessageMarkup';
import { POST_TEXT_JSON_BYTES } from '../chat/messageLength';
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

/**
 * Keeps the replies on screen where they are when what is above them changes (older replies read
 * in, the note while they are read): the view keeps its distance from the end. `onScroll` notes
 * that distance.
 */
function useKeptPlaceAbove(scroller: RefObject<HTMLDivElement | null>, firstId: string | null, noteShown: boolean) {
  const fromEnd = useRef<number | null>(null);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && fromEnd.current !== null) el.scrollTop = el.scrollHeight - fromEnd.current;
  }, [scroller, firstId, noteShown]);
  return (el: HTMLElement) => {
    fromEnd.current = el.scrollHeight - el.scrollTop;
  };
}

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
  const readingOlder = useSpaceStore((s) => s.olderByThread[root.id] === 'loading');
  const myPeerId = useAppStore((s) => s.profile?.peer_id ?? null);
  const spaces = useSpaceStore.getState;
  const mayModerate = isModeratorOrAbove(space.my_role);
  const [error, setShownError] = useState<string | null>(null);
  const setError = useTooLongRefusal(setShownError, 'spaces.postTooLong');
  const { editingId, startEdit, stopEdit, saveEdit } = useSpaceMessageEditing(spaceId, channelId, setError);
  const [attachment, setAttachment] = useState<PendingAttachment | null>(null);
  const [forwardSource, setForwardSource] = useState<ForwardSource | null>(null);
  const [pollOpen, setPollOpen] = useState(false);
  const end = useRef<HTMLDivElement>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const lastTop = useRef(0);
  const notePlace = useKeptPlaceAbove(scroller, replies[0]?.id ?? null, readingOlder);
  const frame: ComposerFrame = { attachment, setAttachment, setError };
  const lastReplyId = replies.at(-1)?.id ?? null;
  // The root counts every reply, the list only those read so far.
  const replyCount = Math.max(root.reply_count, replies.length);
  const ignore = () => {};

  // A reply jumped to (a starred one) is centred; else a new last reply is scrolled into view.
  const highlightedReply = useAppStore((s) => (replies.some((m) => m.id === s.highlightedMessageId) ? s.highlightedMessageId : null));
  const showingReply = useRef(highlightedReply);
  showingReply.current = highlightedReply;
  const landed = useRef(false);
  useEffect(() => {
    if (lastReplyId === null || showingReply.current !== null) return;
    // The thread opens at its end at once: a smooth scroll through hundreds of replies stops short
    // of it. Replies that come in later glide into view.
    end.current?.scrollIntoView?.(landed.current ? { behavior: 'smooth' } : { block: 'end' });
    landed.current = true;
  }, [lastReplyId]);
  useEffect(() => {
    if (highlightedReply !== null) scroller.current?.querySelector(`[data-msg-id="${CSS.escape(highlightedReply)}"]`)?.scrollIntoView?.({ block: 'center' });
  }, [highlightedReply]);

  const attempt = useAttempt(setError);
  const react = (m: StoredSpaceMessage, emoji: string) => attempt(() => spaces().toggleSpaceReaction(spaceId, channelId, m.id, emoji));
  const rootPoll = root.is_deleted ? null : parsePoll(root.text);

  return (
    <aside className="thread-drawer" aria-label={t('spaces.threadTitle')}>
      <header className="chat-header">
        <div className="chat-header-left">
          <MessageSquareText size={16} aria-hidden="true" />
          <strong title={t('spaces.threadTitle')}>{t('spaces.threadTitle')}</strong>
          <span className="quor-pill">{replyCount}</span>
        </div>
        <button type="button" className="quor-icon-btn" aria-label={t('common.cancel')} onClick={() => spaces().closeThread()}>
          <X size={16} aria-hidden="true" />
        </button>
      </header>
      <div
        ref={scroller}
        className="thread-scroll scroller"
        onScroll={(e) => {
          const el = e.currentTarget;
          notePlace(el);
          const up = el.scrollTop < lastTop.current - 1;
          lastTop.current = el.scrollTop;
          if (up && el.scrollTop < NEAR_TOP_PX) void spaces().loadOlderReplies(spaceId, channelId, root.id).catch(ignore);
        }}
      >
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
          <div className="thread-divider">{t('spaces.threadRepliesCount', { count: replyCount })}</div>
          {readingOlder && (
            <p className="field-hint" role="status" style={{ textAlign: 'center' }}>
              <LoaderCircle size={12} className="spin" aria-hidden="true" /> {t('spaces.loadingOlderReplies')}
            </p>
          )}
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
        textBound={POST_TEXT_JSON_BYTES}
        onSubmitPoll={(text) => spaces().sendSpaceMessageRich(spaceId, channelId, text, root.id, null)}
      />
      <ForwardDialog source={forwardSource} onClose={() => setForwardSource(null)} />
    </aside>
  );
}
