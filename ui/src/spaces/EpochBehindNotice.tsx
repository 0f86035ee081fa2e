import { TriangleAlert } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import type { SpaceSummary } from '../native/types';

/**
 * Shown while other members are in a key epoch this device never received,
 * once that key change is not coming, how to get back in step, and what
 * members sent meanwhile that could not be kept.
 */
export function EpochBehindNotice({ space }: { space: SpaceSummary }) {
  const { t } = useTranslation();
  return (
    <>
      <EpochStatus space={space} />
      {space.held_events_refused > 0 && (
        <div className="warning-card" role="alert">
          <strong>
            <TriangleAlert size={13} aria-hidden="true" /> {t('spaces.refusedHeldTitle')}
          </strong>
          <span>{t('spaces.refusedHeldDesc', { count: space.held_events_refused })}</span>
        </div>
      )}
    </>
  );
}

function EpochStatus({ space }: { space: SpaceSummary }) {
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
