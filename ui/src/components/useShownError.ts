import { useRef } from 'react';
import { useTranslation } from 'react-i18next';
import { CONNECTION_CLOSED_ERROR } from '../native';
import { useAppStore } from '../store/appStore';

/**
 * An action's failure as the page shows it. A connection that closed before the answer reads in the
 * page's language, and stops being shown once the connection is back: it was about that road only.
 */
export function useShownError(error: string | null): string | null {
  const { t } = useTranslation();
  const reconnects = useAppStore((s) => s.reconnects);
  // The reconnect count when this failure came; a later return makes it stale.
  const seen = useRef({ error, reconnects });
  if (seen.current.error !== error) seen.current = { error, reconnects };
  if (error !== CONNECTION_CLOSED_ERROR) return error;
  return seen.current.reconnects === reconnects ? t('connection.closedBeforeAnswer') : null;
}
