import { useEffect, useRef, useState } from 'react';
import { Smile } from 'lucide-react';
import { useTranslation } from 'react-i18next';

// Chip titles are English and the sample words Turkish in both page languages.
const FORMAT_CHIPS = [
  { title: 'Bold', face: <b>B</b>, insert: '**metin**' },
  { title: 'Italic', face: <i>I</i>, insert: '*metin*' },
  { title: 'Strikethrough', face: <s>S</s>, insert: '~~metin~~' },
  { title: 'Inline Code', face: '</>', insert: '`kod`' },
  { title: 'Code Block', face: '{ }', insert: '\n```\n\n```' },
  { title: 'Spoiler', face: '|| ||', insert: '||gizli||' },
] as const;

export const COMPOSER_EMOJIS = [
  '😀', '😂', '🥹', '😍', '🤝', '👍', '🔥', '🎉', '❤️', '💯', '🚀', '✅',
  '⚡', '🔒', '🛡️', '📌', '👀', '🤔', '🙏', '👏', '💡', '📎', '🧠', '✨',
] as const;

/** The composer's emoji and format popover; insertions are appended to the draft by the caller. */
export function EmojiFormatPicker(props: { disabled: boolean; compact?: boolean; onInsert: (text: string) => void }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const wrap = useRef<HTMLSpanElement>(null);
  const toggle = useRef<HTMLButtonElement>(null);
  const label = t('v12.emojiAndFormatTooltip');

  useEffect(() => {
    if (!open) return;
    const onPress = (event: MouseEvent) => {
      if (!wrap.current?.contains(event.target as Node)) setOpen(false);
    };
    // Escape closes the popover and nothing else: the pane's filter bar behind it stays open.
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.stopPropagation();
      setOpen(false);
      if (wrap.current?.contains(document.activeElement)) toggle.current?.focus();
    };
    document.addEventListener('mousedown', onPress);
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('mousedown', onPress);
      document.removeEventListener('keydown', onKey, true);
    };
  }, [open]);

  const insert = (text: string) => {
    props.onInsert(text);
    setOpen(false);
  };
  const size = props.compact ? 34 : undefined;

  return (
    <span className="composer-extras-wrap" ref={wrap}>
      <button
        ref={toggle}
        type="button"
        className={`quor-icon-btn${open ? ' is-active' : ''}`}
        style={size ? { width: size, height: size } : undefined}
        title={label}
        aria-label={label}
        aria-expanded={open}
        disabled={props.disabled}
        onClick={() => setOpen((o) => !o)}
      >
        <Smile size={props.compact ? 15 : 17} aria-hidden="true" />
      </button>
      {open && (
        <div className="composer-extras-popover" role="dialog" aria-label={label}>
          <div className="composer-fmt-row">
            {FORMAT_CHIPS.map((chip) => (
              <button key={chip.title} type="button" className="fmt-chip" title={chip.title} aria-label={chip.title} onClick={() => insert(chip.insert)}>
                {chip.face}
              </button>
            ))}
          </div>
          <div className="composer-emoji-grid">
            {COMPOSER_EMOJIS.map((emoji) => (
              <button key={emoji} type="button" className="emoji-cell-btn" onClick={() => insert(emoji)}>
                {emoji}
              </button>
            ))}
          </div>
        </div>
      )}
    </span>
  );
}
