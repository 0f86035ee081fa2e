import type { ReactNode } from 'react';
import { LoaderCircle, type LucideIcon } from 'lucide-react';

/** The error text of a form or fold-out, announced when it appears. */
export function ErrorBox({ error }: { error: string | null }) {
  if (!error) return null;
  return (
    <div className="error-box" role="alert">
      {error}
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
