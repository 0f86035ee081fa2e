import { useCallback, useEffect, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { useAppStore } from '../store/appStore';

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
   * Takes the whole draft out for sending: the box and the store's draft are empty at once, so no
   * composer, this one or one drawn later for the same conversation, shows the sent text again.
   */
  take: () => string;
  /**
   * Gives a text whose send failed back to the draft under `key`, before whatever was typed since;
   * the composer showing that draft, now or later, takes it in.
   */
  giveBack: (key: string, text: string) => void;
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

  // Texts whose send failed come back through the store, to whichever composer shows this draft.
  useEffect(() => {
    const takeReturned = () => {
      const draft = useAppStore.getState().takeReturnedDraft(key, latest.current.key === key ? latest.current.text : '');
      if (draft === null) return;
      setText(draft);
      // Kept at once, as any draft the user leaves.
      save();
    };
    takeReturned();
    return useAppStore.subscribe((s) => {
      if (s.returnedDrafts[key] !== undefined) takeReturned();
    });
  }, [key, setText, save]);

  const take = useCallback(() => {
    const text = latest.current.text;
    // Drawn at once: a key pressed before the next render would otherwise land in the box as it
    // was, sent text included, and a second Enter would send that text again.
    flushSync(() => setText(''));
    return text;
  }, [setText]);

  const giveBack = useCallback((returnKey: string, text: string) => useAppStore.getState().returnToDraft(returnKey, text), []);

  if (local.key !== key) {
    const text = useAppStore.getState().draftsByKey[key] ?? '';
    latest.current = { key, text };
    setLocal(latest.current);
    return { text, setText, take, giveBack };
  }
  return { text: local.text, setText, take, giveBack };
}
