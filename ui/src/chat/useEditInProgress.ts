import { useCallback, useEffect, useState } from 'react';
import { useAppStore } from '../store/appStore';
import { editDraftKey } from '../store/drafts';

/**
 * Which message of a list is being edited. Its text lives with the drafts, not in the row: a row
 * far from the view is not drawn, and the editor it held keeps what was typed for when it returns.
 */
export function useEditInProgress() {
  const [editingId, setEditingId] = useState<string | null>(null);

  const startEdit = useCallback((messageId: string, text: string) => {
    useAppStore.getState().setDraftForKey(editDraftKey(messageId), text);
    setEditingId(messageId);
  }, []);
  const stopEdit = useCallback(() => setEditingId(null), []);

  // An edit that ends (saved, cancelled, or its list left) leaves no text behind. Cleared after the
  // commit, so an editor going away in the same commit has saved its last keys first.
  useEffect(() => {
    if (editingId === null) return;
    const key = editDraftKey(editingId);
    return () => queueMicrotask(() => useAppStore.getState().setDraftForKey(key, ''));
  }, [editingId]);

  return { editingId, startEdit, stopEdit };
}
