import { useRef, type KeyboardEvent } from 'react';
import { Paperclip, X } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { formatByteSize, type PendingAttachment } from '../attachments/attachmentFiles';

/** The pending attachment's name and size, with a button that drops it. */
export function AttachmentChip({ attachment, onClear }: { attachment: PendingAttachment; onClear: () => void }) {
  const { t } = useTranslation();
  return (
    <span className="composer-chip">
      <Paperclip size={13} aria-hidden="true" />
      <span>
        {attachment.filename} ({formatByteSize(attachment.size_bytes)})
      </span>
      <button type="button" className="reaction-add-btn" aria-label={t('common.cancel')} onClick={onClear}>
        <X size={12} aria-hidden="true" />
      </button>
    </span>
  );
}

/** The paperclip button and its hidden file input, emptied after each choice so a file can come twice. */
export function AttachFileButton({ onFile }: { onFile: (file: File | null | undefined) => void }) {
  const { t } = useTranslation();
  const picker = useRef<HTMLInputElement>(null);
  return (
    <>
      <input
        ref={picker}
        type="file"
        hidden
        onChange={(e) => {
          onFile(e.target.files?.[0]);
          e.target.value = '';
        }}
      />
      <button
        type="button"
        className="quor-icon-btn"
        title={t('rich.attachFileTooltip')}
        aria-label={t('rich.attachFileTooltip')}
        onClick={() => picker.current?.click()}
      >
        <Paperclip size={17} aria-hidden="true" />
      </button>
    </>
  );
}

/**
 * Enter without Shift sends, except while an input method is composing: there Enter confirms the
 * composed characters (WebKit reports that Enter with key code 229 and no composing flag).
 */
export function isSendKey(event: KeyboardEvent<HTMLTextAreaElement>): boolean {
  if (event.key !== 'Enter' || event.shiftKey) return false;
  return !event.nativeEvent.isComposing && event.keyCode !== 229;
}
