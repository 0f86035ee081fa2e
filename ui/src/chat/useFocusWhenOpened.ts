import { useEffect, type RefObject } from 'react';

/** Whether `element` takes typed text: focus there belongs to what the user is typing in. */
function takesText(element: Element | null): boolean {
  if (!(element instanceof HTMLElement)) return false;
  if (element.isContentEditable || element instanceof HTMLTextAreaElement || element instanceof HTMLSelectElement) return true;
  return element instanceof HTMLInputElement && !['button', 'checkbox', 'radio', 'submit', 'reset', 'file', 'range', 'color'].includes(element.type);
}

/**
 * Puts the focus on `target` as soon as the page behind any open modal dialog can take it: a modal
 * keeps everything behind it out of reach, and closing it gives the focus back to what had it
 * before, so the focus moves after the last one closed. The dialogs' `open` attribute is watched
 * rather than their close event, which comes a task later: a key pressed in between would be lost.
 * A text field the user is typing in keeps the focus. Returns a way to give up waiting.
 */
function focusWhenReachable(target: HTMLElement): () => void {
  const observer = new MutationObserver(() => attempt());
  function attempt() {
    observer.disconnect();
    const open = [...document.querySelectorAll<HTMLDialogElement>('dialog[open]')];
    if (open.length === 0) {
      if (target.isConnected && !takesText(document.activeElement)) target.focus();
      return;
    }
    for (const dialog of open) observer.observe(dialog, { attributes: true, attributeFilter: ['open'] });
  }
  attempt();
  return () => observer.disconnect();
}

/**
 * Focuses `target` whenever `openedKey` names a newly opened conversation or channel (also on
 * mount), so keys typed right after opening it by click, shortcut or creation land in its composer.
 */
export function useFocusWhenOpened(target: RefObject<HTMLElement | null>, openedKey: string | null): void {
  useEffect(() => {
    const element = target.current;
    if (openedKey === null || !element) return;
    return focusWhenReachable(element);
  }, [target, openedKey]);
}
