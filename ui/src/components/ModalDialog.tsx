import { useEffect, useId, useLayoutEffect, useRef, type ReactNode } from 'react';
import { X } from 'lucide-react';
import { useTranslation } from 'react-i18next';

export interface ModalDialogProps {
  open: boolean;
  title: string;
  icon?: ReactNode;
  onClose: () => void;
  children: ReactNode;
  footer?: ReactNode;
}

function supportsLightDismiss(): boolean {
  return typeof HTMLDialogElement !== 'undefined' && 'closedBy' in HTMLDialogElement.prototype;
}

function isOutside(dialog: HTMLDialogElement, event: PointerEvent): boolean {
  const box = dialog.getBoundingClientRect();
  return event.clientX < box.left || event.clientX > box.right || event.clientY < box.top || event.clientY > box.bottom;
}

/** The one modal frame of every dialog: a native modal dialog element with header, body and footer. */
export function ModalDialog({ open, title, icon, onClose, children, footer }: ModalDialogProps) {
  const { t } = useTranslation();
  const ref = useRef<HTMLDialogElement>(null);
  const titleId = useId();
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const leaving = useRef(false);

  // A dialog its owner stops drawing closes first, so focus goes back to where it was before.
  useLayoutEffect(() => {
    const dialog = ref.current;
    leaving.current = false;
    return () => {
      if (!dialog?.open) return;
      leaving.current = true;
      dialog.close();
    };
  }, []);

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (open && !dialog.open) dialog.showModal?.();
    else if (!open && dialog.open) dialog.close();
  }, [open]);

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    const onDialogClose = () => {
      // Closed on the way out, or opened again since: the owner knows already.
      if (leaving.current || dialog.open) return;
      dialog.returnValue = '';
      onCloseRef.current();
    };
    dialog.addEventListener('close', onDialogClose);
    if (supportsLightDismiss()) return () => dialog.removeEventListener('close', onDialogClose);

    // Light dismiss by hand: a press that both starts and ends outside the dialog closes it, so a
    // text selection dragged out of the dialog does not.
    let pressStartedOutside = false;
    const onPointerDown = (event: PointerEvent) => {
      pressStartedOutside = isOutside(dialog, event);
    };
    const onPointerUp = (event: PointerEvent) => {
      if (pressStartedOutside && isOutside(dialog, event) && dialog.open) dialog.close();
      pressStartedOutside = false;
    };
    dialog.addEventListener('pointerdown', onPointerDown);
    dialog.addEventListener('pointerup', onPointerUp);
    return () => {
      dialog.removeEventListener('close', onDialogClose);
      dialog.removeEventListener('pointerdown', onPointerDown);
      dialog.removeEventListener('pointerup', onPointerUp);
    };
  }, []);

  return (
    <dialog ref={ref} className="quor-dialog" aria-labelledby={titleId} {...{ closedby: 'any' }}>
      <header className="dialog-header">
        <h2 id={titleId}>
          {icon}
          {title}
        </h2>
        <button type="button" className="quor-icon-btn" aria-label={t('safety.close')} onClick={() => ref.current?.close()}>
          <X size={18} />
        </button>
      </header>
      <div className="dialog-body scroller">{children}</div>
      {footer !== undefined && <footer className="dialog-footer">{footer}</footer>}
    </dialog>
  );
}
