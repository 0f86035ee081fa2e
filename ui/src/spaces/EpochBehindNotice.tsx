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
        <Warning
          title={t('spaces.refusedHeldTitle')}
          text={t('spaces.refusedHeldDesc', { count: space.held_events_refused })}
        />
      )}
    </>
  );
}

function EpochStatus({ space }: { space: SpaceSummary }) {
  const { t } = useTranslation();
  if (space.cannot_catch_up) {
    return <Warning title={t('spaces.stuckTitle')} text={t('spaces.stuckDesc')} />;
  }
  if (space.ahead_epoch_seen === null) return null;
  return <Warning title={t('spaces.behindTitle')} text={t('spaces.behindDesc', { epoch: space.ahead_epoch_seen })} />;
}

function Warning({ title, text }: { title: string; text: string }) {
  return (
    <div className="warning-card" role="alert">
      <strong>
        <TriangleAlert size={13} aria-hidden="true" /> {title}
      </strong>
      <span>{text}</span>
    </div>
  );
}
