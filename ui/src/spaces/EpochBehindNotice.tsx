import { TriangleAlert } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import type { SpaceSummary } from '../native/types';

/**
 * Shown while other members are in a key epoch this device never received,
 * and, once that key change is not coming, how to get back in step.
 */
export function EpochBehindNotice({ space }: { space: SpaceSummary }) {
  const { t } = useTranslation();
  if (space.cannot_catch_up) {
    return (
      <div className="warning-card" role="alert">
        <strong>
          <TriangleAlert size={13} aria-hidden="true" /> {t('spaces.stuckTitle')}
        </strong>
        <span>{t('spaces.stuckDesc')}</span>
      </div>
    );
  }
  if (space.ahead_epoch_seen === null) return null;
  return (
    <div className="warning-card" role="alert">
      <strong>
        <TriangleAlert size={13} aria-hidden="true" /> {t('spaces.behindTitle')}
      </strong>
      <span>{t('spaces.behindDesc', { epoch: space.ahead_epoch_seen })}</span>
    </div>
  );
}
