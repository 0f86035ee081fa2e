import { useEffect, useRef, type ReactNode } from 'react';
import { createPortal } from 'react-dom';

/**
 * A full-window image overlay. It is a modal dialog of its own at the page's top level: a message
 * row may carry `content-visibility`, which would clip a fixed overlay rendered inside it, and over
 * another dialog (the media gallery) Escape then closes only the lightbox.
 */
export function Lightbox(props: { label: string; onClose: () => void; children: ReactNode }) {
  const ref = useRef<HTMLDialogElement>(null);
  const onCloseRef = useRef(props.onClose);
  onCloseRef.current = props.onClose;

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    const onClose = () => onCloseRef.current();
    dialog.addEventListener('close', onClose);
    if (!dialog.open) dialog.showModal?.();
    return () => dialog.removeEventListener('close', onClose);
  }, []);

  return createPortal(
    <dialog ref={ref} className="lightbox-backdrop" aria-label={props.label}>
      <div className="lightbox-scrim" onClick={() => ref.current?.close()} />
      <div className="lightbox-content">{props.children}</div>
    </dialog>,
    document.body,
  );
}
