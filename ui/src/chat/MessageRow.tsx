import { memo, type ReactNode } from 'react';
import { Check, CheckCheck, Clock3, Copy, Forward, LoaderCircle, Pencil, Reply, Shield, Star, Timer, Trash2 } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import type { StoredMessage } from '../native/types';
import type { UploadProgress } from '../store/appStore';
import { AttachmentView } from '../attachments/AttachmentView';
import { copyTextToClipboard } from '../components/clipboard';
import { useFlash } from '../components/useFlash';
import { MessageMarkup } from '../message/MessageMarkup';
import { CallLogCard } from '../polls/CallLogCard';
import { PollCard } from '../polls/PollCard';
import { AWAITING_SEAL_PROTOCOL, callLogOf, isUnreadableNotice, messagePreviewText, parsePoll } from '../polls/inBand';
import { formatCountdown } from '../prefs/countdown';
import { editDraftKey } from '../store/drafts';
import { formatMessageTime } from './messageTime';
import { ReactionBar } from './ReactionBar';
import { useRowLabels } from './rowLabels';
import { useDraft } from './useDraft';

export const COPIED_CHECK_MS = 1_400;

export interface MessageActions {
  toggleReaction(messageId: string, emoji: string): Promise<void>;
  toggleStar(message: StoredMessage): void;
  reply(message: StoredMessage): void;
  forward(message: StoredMessage): void;
  startEdit(message: StoredMessage): void;
  remove(message: StoredMessage): void;
  retry(message: StoredMessage): void;
  jumpToQuote(messageId: string | null): void;
  callBack(media: 'audio' | 'video'): void;
  saveEdit(message: StoredMessage, text: string): Promise<void>;
  cancelEdit(): void;
}

function DeliveryMark(props: {
  message: StoredMessage;
  upload: UploadProgress | null;
  selfNotes: boolean;
  localOnly: boolean;
  waitsForRoom: boolean;
  retrying: boolean;
  onRetry: () => void;
}) {
  const labels = useRowLabels();
  const state = props.message.delivery_state;
  if (state === 'read') {
    return (
      <TitledMark label={labels.statusRead}>
        <CheckCheck size={14} color="var(--accent)" aria-hidden="true" />
      </TitledMark>
    );
  }
  if (state === 'delivered') {
    return (
      <TitledMark label={labels.statusDelivered}>
        <CheckCheck size={14} color="var(--success)" aria-hidden="true" />
      </TitledMark>
    );
  }
  // A call record stays on this device; a retry would send it to the peer. One still waiting for the
  // relay's answer is not offered again: the answer comes as an event and changes the mark.
  const queued = !props.localOnly && !props.selfNotes;
  // A file on its way counts its chunks as the roads confirm them.
  if (queued && state === 'encrypted_local' && props.upload) {
    const { confirmed, total } = props.upload;
    return (
      <span className="quor-pill" role="img" aria-label={labels.uploadTitle(confirmed, total)} title={labels.uploadTitle(confirmed, total)}>
        <LoaderCircle size={11} className="spin" aria-hidden="true" />
        {labels.uploading(confirmed, total)}
      </span>
    );
  }
  if (queued && state === 'encrypted_local') {
    return (
      <TitledMark label={props.waitsForRoom ? labels.statusWaitingForRoom : labels.statusWaiting}>
        <Clock3 size={14} aria-hidden="true" />
      </TitledMark>
    );
  }
  if (!props.localOnly && state === 'failed') {
    return (
      <button type="button" className="quor-pill warning" style={{ cursor: 'pointer' }} disabled={props.retrying} onClick={props.onRetry}>
        {props.retrying && <LoaderCircle size={11} className="spin" aria-hidden="true" />}
        {labels.retrySend}
      </button>
    );
  }
  return (
    <TitledMark label={labels.statusSent}>
      <Check size={14} aria-hidden="true" />
    </TitledMark>
  );
}

/** A mark named for screen readers and, on hover, for everyone. */
function TitledMark(props: { label: string; children: ReactNode }) {
  return (
    <span role="img" aria-label={props.label} title={props.label} className="delivery-mark">
      {props.children}
    </span>
  );
}

/** The editor of an own message; its text is kept under `draftKey`, so it outlives the row. */
export function InlineEditor(props: { draftKey: string; onSave: (text: string) => Promise<void>; onCancel: () => void }) {
  const { t } = useTranslation();
  const { text, setText } = useDraft(props.draftKey);
  return (
    <div style={{ display: 'grid', gap: 6 }}>
      {/* autoComplete off: the browser keeps no edit in its saved session. */}
      <textarea className="quor-input" rows={2} autoComplete="off" aria-label={t('rich.editAction')} value={text} onChange={(e) => setText(e.target.value)} />
      <div style={{ display: 'flex', gap: 6, justifyContent: 'flex-end' }}>
        <button type="button" className="quor-btn" onClick={props.onCancel}>
          {t('common.cancel')}
        </button>
        <button type="button" className="quor-btn quor-btn-primary" onClick={() => void props.onSave(text)}>
          {t('rich.saveEdit')}
        </button>
      </div>
    </div>
  );
}

/** How the message travelled, shown when the row's proof is opened. */
function ProofCard({ message: m }: { message: StoredMessage }) {
  const { t } = useTranslation();
  if (m.proof.protocol === AWAITING_SEAL_PROTOCOL) {
    return (
      <div className="proof-card">
        <strong>{t('chat.proofTitle')}</strong>
        <span>{t('chat.proofPending')}</span>
      </div>
    );
  }
  return (
    <div className="proof-card">
      <strong>{t('chat.proofTitle')}</strong>
      <div className="proof-row">
        <span>{t('chat.proofProtocol')}</span>
        <span className="mono">{m.proof.protocol}</span>
      </div>
      <div className="proof-row">
        <span>{t('chat.proofRatchet')}</span>
        <span className="mono">
          N={m.proof.ratchet_n} / PN={m.proof.ratchet_pn} ({m.proof.ciphertext_bytes} B)
        </span>
      </div>
      <div className="proof-row">
        <span>{t('chat.proofDh')}</span>
        <span className="mono">{m.proof.dh_pub_short}…</span>
      </div>
      <div className="proof-row">
        <span>{t('chat.proofSha')}</span>
        <span className="mono">{m.proof.ciphertext_sha256}</span>
      </div>
      <span>{t('chat.proofWire')}</span>
      <div className="proof-wire">{m.proof.wire_preview_b64}</div>
    </div>
  );
}

export interface MessageRowProps {
  message: StoredMessage;
  /** How far the file of an own message on its way got; null when none is on its way. */
  upload: UploadProgress | null;
  /** The conversation's flags the row needs (not the contact itself, which changes with every message). */
  selfNotes: boolean;
  blocked: boolean;
  /** The relay has no room yet for what waits for this contact. */
  waitsForRoom: boolean;
  deferred: boolean;
  highlighted: boolean;
  editing: boolean;
  retrying: boolean;
  showProof: boolean;
  callIdle: boolean;
  onToggleProof: (id: string) => void;
  actions: MessageActions;
}

/** One message of a direct conversation: bubble, actions, meta line and proof card. */
export const MessageRow = memo(function MessageRow(props: MessageRowProps) {
  const { message: m, actions } = props;
  const labels = useRowLabels();
  const [copied, flashCopied] = useFlash(COPIED_CHECK_MS);
  const poll = m.is_deleted ? null : parsePoll(m.text);
  const callLog = m.is_deleted ? null : callLogOf(m);
  const unreadable = isUnreadableNotice(m);
  const outgoing = m.direction === 'outgoing';
  const canCallBack = !props.selfNotes && !props.blocked;

  const copy = async () => {
    if (await copyTextToClipboard(poll ? messagePreviewText(m.text) : m.text)) flashCopied(true);
  };

  let body;
  if (m.is_deleted) body = <em>{labels.deleted}</em>;
  else if (unreadable) body = <em role="note">{labels.unreadable}</em>;
  else if (props.editing) body = <InlineEditor draftKey={editDraftKey(m.id)} onSave={(text) => actions.saveEdit(m, text)} onCancel={actions.cancelEdit} />;
  else {
    body = (
      <>
        {m.attachment && <AttachmentView attachment={m.attachment} />}
        {callLog ? (
          <CallLogCard entry={callLog} canCallBack={canCallBack} callBackDisabled={!props.callIdle} onCallBack={() => actions.callBack(callLog.media)} />
        ) : poll ? (
          <PollCard poll={poll} reactions={m.reactions} onToggleVote={(emoji) => actions.toggleReaction(m.id, emoji)} />
        ) : (
          <MessageMarkup text={m.text} />
        )}
      </>
    );
  }

  return (
    <div
      data-msg-id={m.id}
      className={`message-row ${outgoing ? 'outgoing' : 'incoming'}${props.deferred ? ' is-deferred' : ''}${props.highlighted ? ' is-highlighted' : ''}`}
    >
      <div className={`message-bubble${m.is_deleted ? ' is-deleted' : ''}`}>
        {m.reply_preview && !m.is_deleted && (
          <button type="button" className="quote-chip-btn" onClick={() => actions.jumpToQuote(m.reply_to_msg_id)}>
            <Reply size={12} aria-hidden="true" /> {m.reply_preview}
          </button>
        )}
        {body}
      </div>
      {!m.is_deleted && !callLog && !unreadable && (
        <div className="msg-hover-toolbar" style={{ alignItems: 'center' }}>
          <ReactionBar reactions={m.reactions} onToggle={(emoji) => void actions.toggleReaction(m.id, emoji)} />
          {m.text !== '' && (
            <button type="button" className="reaction-add-btn" title={labels.copy} aria-label={labels.copy} onClick={() => void copy()}>
              {copied ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />}
            </button>
          )}
          <button
            type="button"
            className={`reaction-add-btn${m.is_starred ? ' is-starred' : ''}`}
            title={m.is_starred ? labels.unstar : labels.star}
            aria-label={m.is_starred ? labels.unstar : labels.star}
            onClick={() => actions.toggleStar(m)}
          >
            <Star size={14} fill={m.is_starred ? 'var(--warning)' : 'none'} aria-hidden="true" />
          </button>
          <button type="button" className="reaction-add-btn" title={labels.reply} aria-label={labels.reply} onClick={() => actions.reply(m)}>
            <Reply size={14} aria-hidden="true" />
          </button>
          <button type="button" className="reaction-add-btn" title={labels.forward} aria-label={labels.forward} onClick={() => actions.forward(m)}>
            <Forward size={14} aria-hidden="true" />
          </button>
          {outgoing && !poll && (
            <button type="button" className="reaction-add-btn" title={labels.edit} aria-label={labels.edit} onClick={() => actions.startEdit(m)}>
              <Pencil size={14} aria-hidden="true" />
            </button>
          )}
          {outgoing && (
            <button type="button" className="reaction-add-btn danger" title={labels.remove} aria-label={labels.remove} onClick={() => actions.remove(m)}>
              <Trash2 size={14} aria-hidden="true" />
            </button>
          )}
        </div>
      )}
      <div className="message-meta">
        <span>{formatMessageTime(m.sent_at_ms)}</span>
        {m.edited_at_ms !== null && !m.is_deleted && <span>· {labels.edited}</span>}
        {m.expires_at_ms !== null && !m.is_deleted && (
          <span className="quor-pill warning" title={labels.disappearing}>
            <Timer size={11} aria-hidden="true" />
            {formatCountdown(m.expires_at_ms)}
          </span>
        )}
        <span>·</span>
        <span>{labels.transport(m.transport)}</span>
        {outgoing && <DeliveryMark message={m} upload={props.upload} selfNotes={props.selfNotes} localOnly={callLog !== null} waitsForRoom={props.waitsForRoom} retrying={props.retrying} onRetry={() => actions.retry(m)} />}
        <button type="button" className="quor-pill" style={{ cursor: 'pointer' }} aria-expanded={props.showProof} onClick={() => props.onToggleProof(m.id)}>
          <Shield size={11} aria-hidden="true" />#{m.proof.protocol === AWAITING_SEAL_PROTOCOL ? '…' : m.proof.ratchet_n}
        </button>
      </div>
      {props.showProof && <ProofCard message={m} />}
    </div>
  );
});
