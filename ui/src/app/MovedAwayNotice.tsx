import { useTranslation } from 'react-i18next';
import { useAppStore } from '../store/appStore';

/** Whether a device transfer moved the vault away, so that this device stood down. */
export function useMovedAway(): boolean {
  return useAppStore((s) => s.network?.moved_away === true);
}

/**
 * Across the top of the workspace for as long as the vault stays moved away: this device no longer
 * sends or receives, what is still possible here, and how to use this device again.
 */
export function MovedAwayNotice() {
  const { t } = useTranslation();
  if (!useMovedAway()) return null;
  return (
    <div role="alert" className="moved-away-notice">
      <strong>{t('v12.movedAwayTitle')}</strong>
      <span>{t('v12.movedAwayBody')}</span>
    </div>
  );
}
