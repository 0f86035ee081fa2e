import { useRef, type Dispatch, type KeyboardEvent, type SetStateAction } from 'react';
import { BarChart3, Info, Send } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import type { SpaceChannelSummary, SpaceSummary } from '../native/types';
import { failureText, pastedImageHandler, readAttachmentFile, type PendingAttachment } from '../attachments/attachmentFiles';
import { VoiceRecorder } from '../attachments/VoiceRecorder';
import { AttachFileButton, AttachmentChip, isSendKey } from '../chat/composerParts';
import { EmojiFormatPicker } from '../chat/EmojiFormatPicker';
import { fitsOneMessage, POST_TEXT_JSON_BYTES } from '../chat/messageLength';
import { useDraft } from '../chat/useDraft';
import { useFocusWhenOpened } from '../chat/useFocusWhenOpened';
import { canPostTopLevel } from '../store/spaceRoles';
import { useSpaceStore } from '../store/spaceStore';
import { insertMention, mentionSuggestions } from './mentions';
import { RoleBadge } from './RoleBadge';

/** The pending attachment and error box a composer shares with the view that holds it. */
export interface ComposerFrame {
  attachment: PendingAttachment | null;
  setAttachment: Dispatch<SetStateAction<PendingAttachment | null>>;
  setError: (text: string | null) => void;
}

/** Reads a chosen, pasted or dropped file into the pending attachment; failures go to the error box. */
export async function takeAttachment(frame: ComposerFrame, file: File | null | undefined): Promise<void> {
  if (!file) return;
  frame.setError(null);
  try {
    frame.setAttachment(await readAttachmentFile(file));
  } catch (reason) {
    frame.setError(failureText(reason));
  }
}

export const uploadOf = (a: PendingAttachment | null) => a && { filename: a.filename, mime_type: a.mime_type, data_b64: a.data_b64 };

export interface SpaceComposerProps {
  space: SpaceSummary;
  channel: SpaceChannelSummary;
  /** The open thread's root for the thread variant; null for the channel variant. */
  threadRootId: string | null;
  frame: ComposerFrame;
  onOpenPoll: () => void;
}

/**
 * Writes channel posts (no thread root) or thread replies; the draft lives in the main store. It never
 * waits for a post: Enter takes the text and file of that moment as a post of its own, the posts reach
 * the program in the order written, and a failed one gives its text and file back.
 */
export function SpaceComposer(props: SpaceComposerProps) {
  const { space, channel, threadRootId, frame } = props;
  const { t } = useTranslation();
  const thread = threadRootId !== null;
  const key = thread ? `th:${threadRootId}` : `ch:${channel.channel_id}`;
  const { text: draft, setText: setDraft, take, giveBack } = useDraft(key);
  const box = useRef<HTMLTextAreaElement>(null);
  // A channel opened takes what is typed next; a thread opened leaves the focus where it was.
  useFocusWhenOpened(box, thread ? null : channel.channel_id);
  const mayPost = thread || canPostTopLevel(space.my_role, channel.write_policy);

  if (!mayPost) {
    return (
      <div className="warning-card space-readonly-card" role="note">
        <span style={{ display: 'flex', gap: 8, alignItems: 'flex-start' }}>
          <Info size={16} aria-hidden="true" style={{ flex: 'none' }} />
          {t('spaces.announcementReadOnlyHint')}
        </span>
      </div>
    );
  }

  const suggestions = mentionSuggestions(draft, space.members);
  const canSend = draft.trim() !== '' || frame.attachment !== null;

  const send = async () => {
    if (!canSend) return;
    // Refused while the text is still in the box, as the direct composer does.
    if (!fitsOneMessage(draft.trim(), POST_TEXT_JSON_BYTES)) {
      frame.setError(t('spaces.postTooLong'));
      return;
    }
    frame.setError(null);
    const taken = take();
    const sentAttachment = frame.attachment;
    frame.setAttachment(null);
    try {
      await useSpaceStore.getState().sendSpaceMessageRich(space.space_id, channel.channel_id, taken.trim(), threadRootId, uploadOf(sentAttachment));
    } catch (reason) {
      frame.setError(failureText(reason));
      giveBack(key, taken);
      frame.setAttachment((current) => current ?? sentAttachment);
    }
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    const first = suggestions[0];
    if (event.key === 'Tab' && first) {
      event.preventDefault();
      setDraft(insertMention(draft, first));
    } else if (isSendKey(event)) {
      event.preventDefault();
      void send();
    }
  };

  const onPaste = pastedImageHandler((image) => void takeAttachment(frame, image));

  const placeholder = thread ? t('spaces.threadPlaceholder') : t('spaces.composerPlaceholder', { channel: channel.name });

  return (
    <div className="composer-bar">
      {frame.attachment && (
        <div className="composer-context-strip">
          <AttachmentChip attachment={frame.attachment} onClear={() => frame.setAttachment(null)} />
        </div>
      )}
      <div className="composer-row">
        {suggestions.length > 0 && (
          <div className="mention-popover" role="listbox">
            {suggestions.map((m) => (
              <button key={m.peer_id} type="button" role="option" aria-selected={false} className="mention-option-btn" onClick={() => setDraft(insertMention(draft, m))}>
                <strong>@{m.display_name}</strong> <RoleBadge role={m.role} />
              </button>
            ))}
          </div>
        )}
        <AttachFileButton onFile={(file) => void takeAttachment(frame, file)} />
        <VoiceRecorder
          disabled={false}
          onRecorded={(ready) => {
            frame.setError(null);
            frame.setAttachment(ready);
          }}
          onError={frame.setError}
        />
        <button type="button" className="quor-icon-btn" title={t('v7.createPollTooltip')} aria-label={t('v7.createPollTooltip')} onClick={props.onOpenPoll}>
          <BarChart3 size={17} aria-hidden="true" />
        </button>
        <EmojiFormatPicker disabled={false} compact={thread} onInsert={(text) => setDraft(draft + text)} />
        {/* autoComplete off: the browser keeps no draft in its saved session. */}
        <textarea
          ref={box}
          className="quor-input composer-input"
          rows={1}
          autoComplete="off"
          aria-label={placeholder}
          placeholder={placeholder}
          value={draft}
          onChange={(e) => setDraft(e.target.value)}
          onKeyDown={onKeyDown}
          onPaste={onPaste}
        />
        <button
          type="button"
          className="quor-btn quor-btn-primary composer-send-btn"
          disabled={!canSend}
          aria-label={t('chat.send')}
          onClick={() => void send()}
        >
          <Send size={15} aria-hidden="true" />
          {!thread && <span className="btn-label">{t('chat.send')}</span>}
        </button>
      </div>
    </div>
  );
}
