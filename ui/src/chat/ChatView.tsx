import { useCallback, useMemo, useState, type DragEvent } from 'react';
import { NotebookPen, RadioTower, ShieldCheck, UserPlus, X } from 'lucide-react';
import { useAttempt } from '../components/useAttempt';
import { useStableActions } from '../components/useStableActions';
import { useTranslation } from 'react-i18next';
import { isInsideShell, nativeApi, saveFileDialog } from '../native';
import type { ContactRecord, StoredMessage, TranscriptFormat } from '../native/types';
import { failureText, readAttachmentFile, type PendingAttachment } from '../attachments/attachmentFiles';
import { CreatePollDialog } from '../polls/CreatePollDialog';
import { callLogOf, messagePreviewText, parsePoll } from '../polls/inBand';
import { MediaGallery } from '../gallery/MediaGallery';
import { ForwardDialog, type ForwardSource } from '../search/ForwardDialog';
import { useCallStore } from '../calls/callStore';
import { retryOutcome, useAppStore } from '../store/appStore';
import { ChatHeader } from './ChatHeader';
import { Composer } from './Composer';
import { MessageRow, type MessageActions } from './MessageRow';
import { formatMessageTime, transcriptFileName } from './messageTime';
import { useEditInProgress } from './useEditInProgress';
import { useTooLongRefusal } from './useTooLongRefusal';
import { DatedMessages, FollowingMessageList, PaneEmptyState, PaneError, PaneFilterBar, PaneStatusStrip, usePaneFilter } from './paneParts';

/** Messages the in-conversation filter keeps: all for a blank query, else matching live ones. */
export function filterMessages(messages: readonly StoredMessage[], filterText: string): StoredMessage[] {
  const q = filterText.trim().toLowerCase();
  if (q === '') return [...messages];
  return messages.filter(
    (m) => !m.is_deleted && (m.text.toLowerCase().includes(q) || (m.attachment?.filename.toLowerCase().includes(q) ?? false)),
  );
}

function EmptyState() {
  const { t } = useTranslation();
  const setActiveModal = useAppStore((s) => s.setActiveModal);
  const openSelfNotes = useAppStore((s) => s.openSelfNotes);
  return (
    <PaneEmptyState icon={ShieldCheck} title={t('chat.selectHintTitle')} hint={t('chat.selectHintDesc')}>
      <div style={{ display: 'flex', gap: 8, flexWrap: 'wrap', justifyContent: 'center' }}>
        <button type="button" className="quor-btn quor-btn-primary" onClick={() => setActiveModal('addContact')}>
          <UserPlus size={15} aria-hidden="true" />
          {t('sidebar.addContact')}
        </button>
        <button type="button" className="quor-btn" onClick={() => void openSelfNotes().catch(() => {})}>
          <NotebookPen size={15} aria-hidden="true" />
          {t('v5.noteToSelf')}
        </button>
        <button type="button" className="quor-btn" onClick={() => setActiveModal('network')}>
          <RadioTower size={15} aria-hidden="true" />
          {t('rail.network')}
        </button>
      </div>
    </PaneEmptyState>
  );
}

/** The open direct conversation, or the empty state when none is open. */
export function ChatView() {
  const contact = useAppStore((s) => s.contacts.find((c) => c.peer_id === s.selectedPeerId) ?? null);
  const [pollOpen, setPollOpen] = useState(false);
  const [expandedProof, setExpandedProof] = useState<string | null>(null);
  const [forwardSource, setForwardSource] = useState<ForwardSource | null>(null);
  const sendDmRich = useAppStore((s) => s.sendDmRich);
  const toggleProof = useCallback((id: string) => setExpandedProof((current) => (current === id ? null : id)), []);
  if (!contact) return <EmptyState />;
  return (
    <>
      <Conversation
        key={contact.peer_id}
        contact={contact}
        expandedProof={expandedProof}
        onToggleProof={toggleProof}
        onOpenPoll={() => setPollOpen(true)}
        onForward={(m) =>
          setForwardSource({ scope: 'dm', msgId: m.id, preview: messagePreviewText(m.text) || m.attachment?.filename || '' })
        }
      />
      <ForwardDialog source={forwardSource} onClose={() => setForwardSource(null)} />
      <CreatePollDialog open={pollOpen} onClose={() => setPollOpen(false)} onSubmitPoll={(text) => sendDmRich(contact.peer_id, text, null, null)} />
    </>
  );
}

const NO_MESSAGES: StoredMessage[] = [];

const RETRY_OUTCOME_TEXTS = { resent: 'v7.retrySuccess', waiting: 'v7.retryWaiting', refused: 'v7.retryRefused' } as const;

/** How far a retry text quotes the message it is about. */
const RETRY_SUBJECT_CHARS = 40;

/** The words a retry text names its message by: the start of its text, else its file's name. */
export function retrySubject(message: StoredMessage): string {
  const words = (messagePreviewText(message.text) || message.attachment?.filename || '').replace(/\s+/g, ' ').trim();
  const chars = [...words];
  return chars.length <= RETRY_SUBJECT_CHARS ? words : `${chars.slice(0, RETRY_SUBJECT_CHARS - 1).join('')}…`;
}

function Conversation(props: {
  contact: ContactRecord;
  expandedProof: string | null;
  onToggleProof: (id: string) => void;
  onOpenPoll: () => void;
  onForward: (message: StoredMessage) => void;
}) {
  const { contact } = props;
  const peerId = contact.peer_id;
  const { t } = useTranslation();
  const messages = useAppStore((s) => s.messagesByPeer[peerId] ?? NO_MESSAGES);
  const readingOlder = useAppStore((s) => s.olderByPeer[peerId] === 'loading');
  const online = useAppStore((s) => s.network?.online_peers.includes(peerId) ?? false);
  const waitsForRoom = useAppStore((s) => s.network?.relay_full_peers.includes(peerId) ?? false);
  const typing = useAppStore((s) => s.typingByPeer[peerId] === true);
  const showInspector = useAppStore((s) => s.showInspector);
  const highlighted = useAppStore((s) => s.highlightedMessageId);
  const uploads = useAppStore((s) => s.uploadsById);
  const store = useAppStore.getState;
  const callIdle = useCallStore((s) => s.phase === 'idle');
  const insideShell = isInsideShell();

  const [error, setError] = useState<string | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const [renameText, setRenameText] = useState<string | null>(null);
  const filter = usePaneFilter();
  const { filterText, setFilterText } = filter;
  const [retrying, setRetrying] = useState<string | null>(null);
  // The last retry, whose outcome the status strip follows as the relay answers.
  const [retried, setRetried] = useState<{ id: string; time: string } | null>(null);
  const [replyTarget, setReplyTarget] = useState<StoredMessage | null>(null);
  const [attachment, setAttachment] = useState<PendingAttachment | null>(null);
  const { editingId, startEdit, stopEdit } = useEditInProgress();
  const [dragOver, setDragOver] = useState(false);
  const [galleryOpen, setGalleryOpen] = useState(false);

  const now = () => formatMessageTime(Date.now());
  const showError = useTooLongRefusal(setError, 'chat.messageTooLong');
  const attempt = useAttempt(showError);

  // The text of the last retry follows its message's state, and goes with the message.
  const retriedMessage = useMemo(() => (retried ? messages.find((m) => m.id === retried.id) : undefined), [messages, retried]);
  const retryStatus =
    retried && retriedMessage
      ? t(RETRY_OUTCOME_TEXTS[retryOutcome(retriedMessage.delivery_state)], { time: retried.time, message: retrySubject(retriedMessage) })
      : null;

  const shown = useMemo(() => filterMessages(messages, filterText), [messages, filterText]);
  const lastShownId = shown.at(-1)?.id ?? null;

  const attachFile = async (file: File | null | undefined) => {
    if (!file) return;
    setError(null);
    try {
      setAttachment(await readAttachmentFile(file));
    } catch (reason) {
      setError(failureText(reason));
    }
  };

  // The reply target and file go with the text at once; a failed send gives back those not replaced meanwhile.
  const send = async (text: string): Promise<boolean> => {
    setError(null);
    const sentReply = replyTarget;
    const sentAttachment = attachment;
    setReplyTarget(null);
    setAttachment(null);
    try {
      const upload = sentAttachment && { filename: sentAttachment.filename, mime_type: sentAttachment.mime_type, data_b64: sentAttachment.data_b64 };
      await store().sendDmRich(peerId, text, sentReply?.id ?? null, upload);
      return true;
    } catch (reason) {
      showError(failureText(reason));
      setReplyTarget((current) => current ?? sentReply);
      setAttachment((current) => current ?? sentAttachment);
      return false;
    }
  };

  const exportTranscript = async (format: TranscriptFormat) => {
    if (!insideShell) return;
    const extension = format === 'json' ? 'json' : 'md';
    const path = await saveFileDialog({
      defaultPath: transcriptFileName(contact.is_self_notes ? 'note-to-self' : contact.display_name, extension),
      filters: [{ name: format === 'json' ? 'JSON' : 'Markdown', extensions: [extension] }],
    }).catch(() => null);
    if (path === null) return;
    setStatus(t('v5.exportingStep'));
    setError(null);
    try {
      const count = await nativeApi.exportDmTranscript(peerId, format, path);
      setStatus(t('v5.exportedResult', { count, time: now() }));
    } catch (reason) {
      setStatus(null);
      setError(failureText(reason));
    }
  };

  const setBlocked = (blocked: boolean) =>
    void attempt(async () => {
      await store().setContactBlocked(peerId, blocked);
      setStatus(t(blocked ? 'v9.contactBlockedStatus' : 'v9.contactUnblockedStatus', { time: now() }));
    });

  const saveRename = () => {
    const name = renameText?.trim() ?? '';
    if (name === '') return;
    void attempt(async () => {
      await store().renameContact(peerId, name);
      setRenameText(null);
      setStatus(t('v9.contactRenamedStatus', { time: now() }));
    });
  };

  const actions = useStableActions<MessageActions>({
    toggleReaction: (id, emoji) => attempt(() => store().toggleDmReaction(peerId, id, emoji)),
    toggleStar: (m) => void attempt(() => store().toggleStarredMessage('dm', m.id, { peerId })),
    reply: (m) => setReplyTarget(m),
    forward: props.onForward,
    startEdit: (m) => {
      if (parsePoll(m.text) || callLogOf(m) || m.is_deleted) return;
      startEdit(m.id, m.text);
    },
    remove: (m) => void attempt(() => store().deleteDmMessage(peerId, m.id)),
    retry: (m) => {
      // What was said of an earlier retry is not about this one.
      setRetried(null);
      setStatus(null);
      setRetrying(m.id);
      void attempt(async () => {
        await store().retryDmMessage(peerId, m.id);
        setStatus(null);
        setRetried({ id: m.id, time: now() });
      }).finally(() => setRetrying(null));
    },
    jumpToQuote: (id) => {
      setFilterText('');
      if (!id) return;
      // The quoted message may be older than what is loaded: read back to it first.
      void store()
        .revealMessage(peerId, id)
        .catch(() => {})
        .then(() => store().highlightMessage(id));
    },
    callBack: (media) => void store().startCall(peerId, media).catch(() => {}),
    saveEdit: async (m, text) => {
      const trimmed = text.trim();
      if (trimmed === '') return;
      await attempt(async () => {
        await store().editDmMessage(peerId, m.id, trimmed);
        stopEdit();
      });
    },
    cancelEdit: stopEdit,
  });

  const onDrag = (event: DragEvent, over: boolean) => {
    event.preventDefault();
    setDragOver(over);
  };

  return (
    <section
      className={`chat-pane${dragOver ? ' is-drag-over' : ''}`}
      onDragOver={(e) => onDrag(e, true)}
      onDragLeave={(e) => onDrag(e, false)}
      onDrop={(e) => {
        onDrag(e, false);
        void attachFile(e.dataTransfer.files[0]);
      }}
    >
      <ChatHeader
        contact={contact}
        online={online}
        typing={typing}
        insideShell={insideShell}
        handlers={{
          exportTranscript: (format) => void exportTranscript(format),
          togglePinned: () => void attempt(() => store().setContactPinned(peerId, !contact.is_pinned)),
          openRename: () => setRenameText(contact.display_name),
          toggleBlocked: () => setBlocked(!contact.is_blocked),
          clearHistory: () =>
            void attempt(async () => {
              const count = await store().clearDmHistory(peerId);
              setStatus(t('v5.historyClearedResult', { count, time: now() }));
            }),
          deleteContact: () => void attempt(() => store().deleteContact(peerId)),
          setTimer: (seconds) => void attempt(() => store().setDmDisappearingTimer(peerId, seconds)),
          toggleMuted: () => void attempt(() => store().setContactMuted(peerId, !contact.is_muted)),
          toggleFilter: filter.toggleFilter,
          openGallery: () => setGalleryOpen(true),
        }}
      />
      <PaneStatusStrip
        status={status ?? retryStatus}
        onClose={() => {
          setStatus(null);
          setRetried(null);
        }}
      />
      {renameText !== null && !contact.is_self_notes && (
        <div className="in-chat-filter-bar">
          <input
            className="quor-input"
            autoFocus
            aria-label={t('v9.renamePlaceholder')}
            placeholder={t('v9.renamePlaceholder')}
            value={renameText}
            onChange={(e) => setRenameText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') saveRename();
              else if (e.key === 'Escape') setRenameText(null);
            }}
          />
          <button type="button" className="quor-btn quor-btn-primary" disabled={renameText.trim() === ''} onClick={saveRename}>
            {t('rich.saveEdit')}
          </button>
          <button type="button" className="reaction-add-btn" aria-label={t('safety.close')} onClick={() => setRenameText(null)}>
            <X size={13} aria-hidden="true" />
          </button>
        </div>
      )}
      {contact.is_blocked && (
        <div className="blocked-banner">
          <span style={{ flex: 1 }}>{t('v9.blockedBanner')}</span>
          <button type="button" className="quor-btn" onClick={() => setBlocked(false)}>
            {t('v9.unblockContact')}
          </button>
        </div>
      )}
      {contact.verification_status === 'key_changed' && (
        <div className="key-changed-banner">
          <span style={{ flex: 1 }}>{t('chat.keyChangedBanner')}</span>
          <button type="button" className="quor-btn" onClick={() => store().setActiveModal('safetyNumber')}>
            {t('chat.keyChangedAction')}
          </button>
        </div>
      )}
      <PaneFilterBar filter={filter} shown={shown.length} total={messages.length} closeLabel={t('safety.close')} countClassName="mono" />
      <FollowingMessageList
        lastId={lastShownId}
        highlightedId={highlighted}
        onNearTop={() => void store().loadOlderMessages(peerId).catch(() => {})}
        loadingNote={readingOlder ? t('chat.loadingOlderMessages') : null}
      >
        <div className="glass-panel" style={{ alignSelf: 'center', maxWidth: 520, textAlign: 'center' }}>
          <strong>{t('app.e2eeBadge')}</strong>
          <p className="field-hint">{t('chat.sessionEmpty')}</p>
        </div>
        <DatedMessages
          messages={shown}
          render={(m, deferred) => (
            <MessageRow
              message={m}
              upload={uploads[m.id] ?? null}
              selfNotes={contact.is_self_notes}
              blocked={contact.is_blocked}
              waitsForRoom={waitsForRoom}
              deferred={deferred}
              highlighted={highlighted === m.id}
              editing={editingId === m.id}
              retrying={retrying === m.id}
              showProof={showInspector || props.expandedProof === m.id}
              callIdle={callIdle}
              onToggleProof={props.onToggleProof}
              actions={actions}
            />
          )}
        />
      </FollowingMessageList>
      <PaneError error={error} />
      <Composer
        contact={contact}
        replyTarget={replyTarget}
        attachment={attachment}
        onClearReply={() => setReplyTarget(null)}
        onClearAttachment={() => setAttachment(null)}
        onAttachFile={(file) => void attachFile(file)}
        onAttachmentReady={(ready) => {
          setError(null);
          setAttachment(ready);
        }}
        onError={setError}
        onSend={send}
        onOpenPoll={props.onOpenPoll}
      />
      <MediaGallery
        open={galleryOpen}
        title={contact.is_self_notes ? t('v5.noteToSelf') : contact.display_name}
        messages={messages}
        onClose={() => setGalleryOpen(false)}
        onJumpToMessage={(id) => {
          setFilterText('');
          store().highlightMessage(id);
        }}
      />
    </section>
  );
}
