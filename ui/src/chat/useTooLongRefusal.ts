import { useCallback } from 'react';
import { useTranslation } from 'react-i18next';
import { isTooLongRefusal } from './messageLength';

/** The error box's setter, with the native refusal of a text past one envelope shown as `tooLongKey` in the page's language. */
export function useTooLongRefusal(setError: (text: string | null) => void, tooLongKey: 'chat.messageTooLong' | 'spaces.postTooLong') {
  const { t } = useTranslation();
  return useCallback((text: string | null) => setError(text !== null && isTooLongRefusal(text) ? t(tooLongKey) : text), [setError, t, tooLongKey]);
}
