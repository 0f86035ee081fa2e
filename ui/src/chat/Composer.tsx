import { useEffect, useRef, type KeyboardEvent } from 'react';
import { BarChart3, Reply, Send, X } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { nativeApi } from '../native';
import type { ContactRecord, StoredMessage } from '../native/types';
import { pastedImageHandler, type PendingAttachment } from '../attachments/attachmentFiles';
import { VoiceRecorder } from '../attachments/VoiceRecorder';
import { messagePreviewText } from '../polls/inBand';
import { AttachFileButton, AttachmentChip, isSendKey } from './composerParts';
import { EmojiFormatPicker } from './EmojiFormatPicker';
import { fitsOneMessage } from './messageLength';
import { useDraft } from './useDraft';
import { useFocusWhenOpened } from './useFocusWhenOpened';

export const TYPING_IDLE_MS = 2_200;

export const draftKey = (peerId: string) => `dm:${peerId}`;

function reportTyping(peerId: string, isTyping: boolean): void {
  void nativeApi.sendTypingIndicator(peerId, isTyping).catch(() => {});
}

export interface ComposerProps {
  contact: ContactRecord;
  replyTarget: StoredMessage | null;
  attachment: PendingAttachment | null;
  onClearReply: () => void;
  onClearAttachment: () => void;
  onAttachFile: (file: File | null | undefined) => void;
  onAttachmentReady: (attachment: PendingAttachment) => void;
  onError: (text: string) => void;
  /** Sends the text with the reply target and attachment; false when the send failed. */
  onSend: (text: string) => Promise<boolean>;
  onOpenPoll: () => void;
}

/**
 * The bottom of the conversation: draft, chips, attach, voice, poll, emoji and send. It never waits
 * for a send: Enter takes the text in the box at that moment as a message of its own, and a failed
 * send gives its text back.
 */
export function Composer(props: ComposerProps) {
  const { contact, replyTarget, attachment } = props;
  const { t } = useTranslation();
  const peerId = contact.peer_id;
  const key = draftKey(peerId);
  const { text: draft, setText: setDraft, take, giveBack } = useDraft(key);
  const typingTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const box = useRef<HTMLTextAreaElement>(null);
  useFocusWhenOpened(box, peerId);
  const selfNotes = contact.is_self_notes;

  useEffect(() => () => clearTimeout(typingTimer.current), [peerId]);

  const onDraftChange = (text: string) => {
    setDraft(text);
    if (selfNotes) return;
    clearTimeout(typingTimer.current);
    const isTyping = text.trim() !== '';
    reportTyping(peerId, isTyping);
    if (isTyping) typingTimer.current = setTimeout(() => reportTyping(peerId, false), TYPING_IDLE_MS);
  };

  const send = () => {
    if ((draft.trim() === '' && !attachment) || contact.is_blocked) return;
    // Refused while the text is still in the box, so nothing is lost; notes to oneself never travel.
    if (!selfNotes && !fitsOneMessage(draft.trim())) {
      props.onError(t('chat.messageTooLong'));
      return;
    }
    clearTimeout(typingTimer.current);
    if (!selfNotes) reportTyping(peerId, false);
    const taken = take();
    void props.onSend(taken.trim()).then((sent) => {
      if (!sent) giveBack(key, taken);
    });
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (isSendKey(event)) {
      event.preventDefault();
      send();
    }
  };

  const onPaste = pastedImageHandler((image) => props.onAttachFile(image));

  const canSend = !contact.is_blocked && (draft.trim() !== '' || attachment !== null);

  return (
    <div className="composer-bar">
      {(replyTarget || attachment) && (
        <div className="composer-context-strip">
          {replyTarget && (
            <span className="composer-chip">
              <Reply size={13} aria-hidden="true" />
              <span>
                {t('rich.replyingTo')}: {messagePreviewText(replyTarget.text) || replyTarget.attachment?.filename}
              </span>
              <button type="button" className="reaction-add-btn" aria-label={t('common.cancel')} onClick={props.onClearReply}>
                <X size={12} aria-hidden="true" />
              </button>
            </span>
          )}
          {attachment && <AttachmentChip attachment={attachment} onClear={props.onClearAttachment} />}
        </div>
      )}
      <div className="composer-row">
        <AttachFileButton onFile={props.onAttachFile} />
        <VoiceRecorder disabled={false} onRecorded={props.onAttachmentReady} onError={props.onError} />
        <button
          type="button"
          className="quor-icon-btn"
          title={t('v7.createPollTooltip')}
          aria-label={t('v7.createPollTooltip')}
          onClick={props.onOpenPoll}
        >
          <BarChart3 size={17} aria-hidden="true" />
        </button>
        <EmojiFormatPicker disabled={false} onInsert={(text) => onDraftChange(draft + text)} />
        {/* autoComplete off: the browser keeps no draft in its saved session. */}
        <textarea
          ref={box}
          className="quor-input composer-input"
          rows={1}
          autoComplete="off"
          aria-label={selfNotes ? t('v5.noteComposerPlaceholder') : t('chat.composerPlaceholder')}
          placeholder={selfNotes ? t('v5.noteComposerPlaceholder') : t('chat.composerPlaceholder')}
          value={draft}
          onChange={(e) => onDraftChange(e.target.value)}
          onKeyDown={onKeyDown}
          onPaste={onPaste}
        />
        <button type="button" className="quor-btn quor-btn-primary composer-send-btn" aria-label={t('chat.send')} disabled={!canSend} onClick={send}>
          <Send size={15} aria-hidden="true" />
          <span className="btn-label">{t('chat.send')}</span>
        </button>
      </div>
    </div>
  );
}
