import { useCallback, useEffect, useRef, useState } from 'react';
import { useAppStore } from '../store/appStore';

/** Pause in typing after which the draft is saved to the store. */
export const DRAFT_SAVE_MS = 400;

interface KeyedText {
  key: string;
  text: string;
}

/**
 * A composer's draft: kept in the view while the user types and saved to the store's drafts after a
 * pause, on a change of key and on removal, so keystrokes do not update the whole page.
 */
export function useDraft(key: string): [string, (text: string) => void] {
  const [local, setLocal] = useState<KeyedText>(() => ({ key, text: useAppStore.getState().draftsByKey[key] ?? '' }));
  const pending = useRef<KeyedText | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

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

  const setDraft = useCallback(
    (text: string) => {
      setLocal({ key, text });
      pending.current = { key, text };
      clearTimeout(timer.current);
      // A sent or emptied draft leaves the store at once; text waits for a pause.
      if (text === '') save();
      else timer.current = setTimeout(save, DRAFT_SAVE_MS);
    },
    [key, save],
  );

  if (local.key !== key) {
    const text = useAppStore.getState().draftsByKey[key] ?? '';
    setLocal({ key, text });
    return [text, setDraft];
  }
  return [local.text, setDraft];
}
