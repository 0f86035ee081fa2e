import { Fragment, useState, type MouseEvent } from 'react';
import { Check, Copy } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { openExternalUrl } from '../native';
import { copyTextToClipboard } from '../components/clipboard';
import { useFlash } from '../components/useFlash';
import { splitSegments, tokenizeInline } from './markupGrammar';

export const CODE_COPIED_MS = 1_600;

/** Opens a web link outside the page: the system browser in the shell, a new window otherwise. */
export function openExternalLink(url: string): void {
  openExternalUrl(url);
}

function SpoilerText({ text }: { text: string }) {
  const { t } = useTranslation();
  const [revealed, setRevealed] = useState(false);
  return (
    <button
      type="button"
      className={`md-spoiler${revealed ? ' is-revealed' : ''}`}
      style={{ border: 0, padding: 0, background: 'transparent', font: 'inherit' }}
      title={revealed ? undefined : t('v10.spoilerHint')}
      aria-expanded={revealed}
      onClick={() => setRevealed((r) => !r)}
    >
      {text}
    </button>
  );
}

function CodeBlock({ language, content }: { language: string; content: string }) {
  const [copied, flash] = useFlash(CODE_COPIED_MS);
  const copy = async () => {
    if (await copyTextToClipboard(content)) flash(true);
  };
  return (
    <div className="md-code-block">
      <div className="md-code-head">
        <span className="mono">{language || 'code'}</span>
        <button type="button" className="reaction-add-btn" title="Copy" aria-label="Copy" onClick={() => void copy()}>
          {copied ? <Check size={13} aria-hidden="true" /> : <Copy size={13} aria-hidden="true" />}
        </button>
      </div>
      <pre>{content}</pre>
    </div>
  );
}

function onLinkClick(url: string) {
  return (event: MouseEvent) => {
    event.preventDefault();
    openExternalLink(url);
  };
}

/** The rendered inline tokens of one text segment; React text only, never markup. */
export function renderInlineMarkup(text: string) {
  return tokenizeInline(text).map((token, i) => {
    switch (token.kind) {
      case 'plain':
        return <Fragment key={i}>{token.text}</Fragment>;
      case 'code':
        return (
          <code key={i} className="md-inline-code">
            {token.text}
          </code>
        );
      case 'spoiler':
        return <SpoilerText key={i} text={token.text} />;
      case 'strike':
        return <s key={i}>{token.text}</s>;
      case 'bold':
        return <strong key={i}>{token.text}</strong>;
      case 'italic':
        return <em key={i}>{token.text}</em>;
      case 'mention':
        return (
          <span key={i} className="md-mention">
            {token.text}
          </span>
        );
      case 'link':
        return (
          <Fragment key={i}>
            <a className="md-link" href={token.url} rel="noopener noreferrer" onClick={onLinkClick(token.url)} onAuxClick={onLinkClick(token.url)}>
              {token.url}
            </a>
            {token.trailing}
          </Fragment>
        );
    }
  });
}

/** One message body with its light markup; nothing for an empty body. */
export function MessageMarkup({ text }: { text: string }) {
  if (text === '') return null;
  return (
    <div className="md-body" style={{ whiteSpace: 'pre-wrap' }}>
      {splitSegments(text).map((segment) =>
        segment.kind === 'code' ? (
          <CodeBlock key={segment.offset} language={segment.language} content={segment.content} />
        ) : (
          <Fragment key={segment.offset}>{renderInlineMarkup(segment.content)}</Fragment>
        ),
      )}
    </div>
  );
}
