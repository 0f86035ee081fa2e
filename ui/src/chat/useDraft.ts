import { useCallback, useEffect, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { useAppStore } from '../store/appStore';
import { withoutSentText } from '../store/drafts';

/** Pause in typing after which the draft is saved to the store. */
export const DRAFT_SAVE_MS = 400;

interface KeyedText {
  key: string;
  text: string;
}

export interface Draft {
  text: string;
  setText: (text: string) => void;
  /**
   * Takes `sent`, which left the draft under `key` when a send began, out of it once the send is
   * confirmed; whatever was typed meanwhile stays. Works on the store when that draft is no longer
   * the one shown (the user moved on while the send ran).
   */
  removeSent: (key: string, sent: string) => void;
}

/**
 * A composer's draft: kept in the view while the user types and saved to the store's drafts after a
 * pause, on a change of key and on removal, so keystrokes do not update the whole page.
 */
export function useDraft(key: string): Draft {
  const [local, setLocal] = useState<KeyedText>(() => ({ key, text: useAppStore.getState().draftsByKey[key] ?? '' }));
  const latest = useRef<KeyedText>(local);
  const pending = useRef<KeyedText | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const mounted = useRef(false);

  const save = useCallback(() => {
    clearTimeout(timer.current);
    const unsaved = pending.current;
    pending.current = null;
    if (unsaved === null) return;
    const app = useAppStore.getState();
    // A draft typed just before the vault locked leaves with the vault.
    if (app.vaultStatus?.unlocked === false) return;
    app.setDraftForKey(unsaved.key, unsaved.text);
  }, []);
  useEffect(() => save, [key, save]);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const setText = useCallback(
    (text: string) => {
      latest.current = { key, text };
      setLocal(latest.current);
      pending.current = latest.current;
      clearTimeout(timer.current);
      // A sent or emptied draft leaves the store at once; text waits for a pause.
      if (text === '') save();
      else timer.current = setTimeout(save, DRAFT_SAVE_MS);
    },
    [key, save],
  );

  const removeSent = useCallback(
    (sentKey: string, sent: string) => {
      if (!mounted.current || latest.current.key !== sentKey) {
        useAppStore.getState().removeSentFromDraft(sentKey, sent);
        return;
      }
      const next = withoutSentText(latest.current.text, sent);
      if (next === latest.current.text) return;
      // Drawn at once: a key pressed before the next render would otherwise land in the box as it
      // was, sent text included, and a second Enter would send that text again.
      flushSync(() => setText(next));
    },
    [setText],
  );

  if (local.key !== key) {
    const text = useAppStore.getState().draftsByKey[key] ?? '';
    latest.current = { key, text };
    setLocal(latest.current);
    return { text, setText, removeSent };
  }
  return { text: local.text, setText, removeSent };
}
