import { Check, Clock3, Copy, Forward, Pencil, Star, Timer, Trash2 } from 'lucide-react';
import type { StoredSpaceMessage } from '../native/types';
import { AttachmentView } from '../attachments/AttachmentView';
import { failureText } from '../attachments/attachmentFiles';
import { InlineEditor, COPIED_CHECK_MS } from '../chat/MessageRow';
import { useRowLabels } from '../chat/rowLabels';
import { useEditInProgress } from '../chat/useEditInProgress';
import { copyTextToClipboard } from '../components/clipboard';
import { useFlash } from '../components/useFlash';
import { MessageMarkup } from '../message/MessageMarkup';
import { PollCard } from '../polls/PollCard';
import { messagePreviewText, parsePoll } from '../polls/inBand';
import { formatCountdown } from '../prefs/countdown';
import { editDraftKey } from '../store/drafts';
import { useSpaceStore } from '../store/spaceStore';

// Pieces shared by the channel's message cards and the thread's reply cards.

/** The forward dialog's preview of a workspace message. */
export const spacePreview = (m: StoredSpaceMessage) => messagePreviewText(m.text) || m.attachment?.filename || '';

export function EditedAndExpiry({ message: m }: { message: StoredSpaceMessage }) {
  const labels = useRowLabels();
  if (m.is_deleted) return null;
  return (
    <>
      {m.edited_at_ms !== null && <span className="field-hint">· {labels.edited}</span>}
      {m.expires_at_ms !== null && (
        <span className="quor-pill warning" title={labels.disappearing}>
          <Timer size={11} aria-hidden="true" />
          {formatCountdown(m.expires_at_ms)}
        </span>
      )}
    </>
  );
}

/**
 * How an own post travels: the roads that confirmed its copies (`withRoads`), and a waiting mark while
 * a member's copy is not confirmed yet. The program sends such a copy again by itself, so the mark
 * offers nothing to retry; a post nothing confirmed yet names no road.
 */
export function SpaceDelivery({ message: m, withRoads }: { message: StoredSpaceMessage; withRoads: boolean }) {
  const labels = useRowLabels();
  const waiting = m.delivery_pending && !m.is_deleted;
  return (
    <>
      {withRoads && !(waiting && m.transport === 'local') && <span className="field-hint">· {labels.transport(m.transport)}</span>}
      {waiting && (
        <span role="img" aria-label={labels.spaceWaiting} title={labels.spaceWaiting} className="delivery-mark">
          <Clock3 size={13} aria-hidden="true" />
        </span>
      )}
    </>
  );
}

/** Deleted notice, inline editor, or attachment with poll or text. */
export function SpaceMessageBody(props: {
  message: StoredSpaceMessage;
  editing: boolean;
  onVote: (emoji: string) => Promise<void>;
  onSaveEdit: (text: string) => Promise<void>;
  onCancelEdit: () => void;
}) {
  const { message: m } = props;
  const labels = useRowLabels();
  if (m.is_deleted) return <em className="space-msg-text">{labels.deleted}</em>;
  if (props.editing) return <InlineEditor draftKey={editDraftKey(m.id)} onSave={props.onSaveEdit} onCancel={props.onCancelEdit} />;
  const poll = parsePoll(m.text);
  return (
    <div className="space-msg-text">
      {m.attachment && <AttachmentView attachment={m.attachment} />}
      {poll ? <PollCard poll={poll} reactions={m.reactions} onToggleVote={props.onVote} /> : m.text !== '' && <MessageMarkup text={m.text} />}
    </div>
  );
}

export function CopyButton({ message: m }: { message: StoredSpaceMessage }) {
  const labels = useRowLabels();
  const [copied, flash] = useFlash(COPIED_CHECK_MS);
  if (m.text === '') return null;
  const copy = async () => {
    const text = parsePoll(m.text) ? messagePreviewText(m.text) : m.text;
    if (await copyTextToClipboard(text)) flash(true);
  };
  return (
    <button type="button" className="reaction-add-btn" title={labels.copy} aria-label={labels.copy} onClick={() => void copy()}>
      {copied ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />}
    </button>
  );
}

export function StarButton({ message: m, onToggle }: { message: StoredSpaceMessage; onToggle: () => void }) {
  const labels = useRowLabels();
  const label = m.is_starred ? labels.unstar : labels.star;
  return (
    <button type="button" className={`reaction-add-btn${m.is_starred ? ' is-starred' : ''}`} title={label} aria-label={label} onClick={onToggle}>
      <Star size={14} fill={m.is_starred ? 'var(--warning)' : 'none'} aria-hidden="true" />
    </button>
  );
}

export function ForwardButton({ onForward }: { onForward: () => void }) {
  const labels = useRowLabels();
  return (
    <button type="button" className="reaction-add-btn" title={labels.forward} aria-label={labels.forward} onClick={onForward}>
      <Forward size={14} aria-hidden="true" />
    </button>
  );
}

/** Edit for one's own non-poll messages; delete for one's own or when moderating. */
export function EditDeleteButtons(props: { message: StoredSpaceMessage; own: boolean; mayModerate: boolean; onEdit: () => void; onDelete: () => void }) {
  const labels = useRowLabels();
  return (
    <>
      {props.own && !parsePoll(props.message.text) && (
        <button type="button" className="reaction-add-btn" title={labels.edit} aria-label={labels.edit} onClick={props.onEdit}>
          <Pencil size={14} aria-hidden="true" />
        </button>
      )}
      {(props.own || props.mayModerate) && (
        <button type="button" className="reaction-add-btn danger" title={labels.remove} aria-label={labels.remove} onClick={props.onDelete}>
          <Trash2 size={14} aria-hidden="true" />
        </button>
      )}
    </>
  );
}

/** The message being edited in a channel or thread; a blank edit keeps editing, a failure goes to the error box. */
export function useSpaceMessageEditing(spaceId: string, channelId: string, setError: (text: string | null) => void) {
  const { editingId, startEdit, stopEdit } = useEditInProgress();
  const saveEdit = async (m: StoredSpaceMessage, text: string) => {
    const trimmed = text.trim();
    if (trimmed === '') return;
    setError(null);
    try {
      await useSpaceStore.getState().editSpaceMessage(spaceId, channelId, m.id, trimmed);
      stopEdit();
    } catch (reason) {
      setError(failureText(reason));
    }
  };
  return { editingId, startEdit: (m: StoredSpaceMessage) => startEdit(m.id, m.text), stopEdit, saveEdit };
}
