import { useId, type ReactNode, type Ref } from 'react';
import { LoaderCircle, type LucideIcon } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { useShownError } from './useShownError';

/** The error text of a form or fold-out, announced when it appears. */
export function ErrorBox({ error }: { error: string | null }) {
  const shown = useShownError(error);
  if (!shown) return null;
  return (
    <div className="error-box" role="alert">
      {shown}
    </div>
  );
}

/** A button that shows a spinning loader instead of its icon while its action runs. */
export function BusyButton(props: {
  busy: boolean;
  disabled?: boolean;
  icon: LucideIcon;
  className: string;
  type?: 'button' | 'submit';
  onClick?: () => void;
  children: ReactNode;
}) {
  const { busy, disabled = false, icon: Icon, className, type = 'button', onClick, children } = props;
  return (
    <button type={type} className={className} disabled={busy || disabled} onClick={onClick}>
      {busy ? <LoaderCircle size={16} className="spin" aria-hidden="true" /> : <Icon size={16} aria-hidden="true" />}
      {children}
    </button>
  );
}

/** A labelled one-line text input in a form's field group. */
export function TextField(props: {
  id: string;
  label: string;
  value: string;
  onChange: (value: string) => void;
  placeholder?: string;
  mono?: boolean;
  type?: 'text' | 'url' | 'password';
  disabled?: boolean;
}) {
  const { id, label, value, onChange, placeholder, mono = false, type = 'text', disabled } = props;
  return (
    <div className="field-group">
      <label htmlFor={id}>{label}</label>
      <input
        id={id}
        className={mono ? 'quor-input mono' : 'quor-input'}
        type={type}
        // a token field is no login password for the browser to offer or save
        autoComplete={type === 'password' ? 'off' : undefined}
        disabled={disabled}
        placeholder={placeholder}
        value={value}
        onChange={(e) => onChange(e.target.value)}
      />
    </div>
  );
}

/** A form row whose control is a set of buttons (cards, tabs): its caption names the group for assistive tools. */
export function CaptionedGroup(props: { caption: string; children: ReactNode }) {
  const captionId = useId();
  return (
    <div className="field-group" role="group" aria-labelledby={captionId}>
      <span className="field-label" id={captionId}>
        {props.caption}
      </span>
      {props.children}
    </div>
  );
}

/** A search box, labelled by its placeholder. */
export function SearchField(props: { label: string; value: string; onChange: (value: string) => void; ref?: Ref<HTMLInputElement> }) {
  const { label, value, onChange, ref } = props;
  return (
    <input
      ref={ref}
      type="search"
      className="quor-input"
      aria-label={label}
      placeholder={label}
      value={value}
      onChange={(e) => onChange(e.target.value)}
    />
  );
}

/** A creating dialog's footer: Cancel (held while the action runs), then the action. */
export function CancelSubmitFooter(props: {
  busy: boolean;
  submitDisabled: boolean;
  icon: LucideIcon;
  submitLabel: string;
  onCancel: () => void;
  onSubmit: () => void;
}) {
  const { t } = useTranslation();
  const { busy, submitDisabled, icon, submitLabel, onCancel, onSubmit } = props;
  return (
    <>
      <button type="button" className="quor-btn" disabled={busy} onClick={onCancel}>
        {t('common.cancel')}
      </button>
      <BusyButton className="quor-btn quor-btn-primary" busy={busy} disabled={submitDisabled} icon={icon} onClick={onSubmit}>
        {submitLabel}
      </BusyButton>
    </>
  );
}
