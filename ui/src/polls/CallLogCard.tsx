import { Phone, Video } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { formatClock, type CallLogEntry } from './inBand';

/** A finished call shown in the conversation, with an optional call-back button. */
export function CallLogCard(props: { entry: CallLogEntry; canCallBack: boolean; callBackDisabled: boolean; onCallBack: () => void }) {
  const { entry } = props;
  const { t, i18n } = useTranslation();
  const outcomeKey = `v12.callOutcome_${entry.outcome}`;
  const detail =
    entry.outcome === 'completed'
      ? formatClock(entry.durationSecs)
      : i18n.exists(outcomeKey)
        ? t(outcomeKey)
        : entry.outcome;
  return (
    <div className="call-log-card">
      <span className="call-log-icon" aria-hidden="true">
        {entry.media === 'video' ? <Video size={15} /> : <Phone size={15} />}
      </span>
      <div style={{ display: 'grid', flex: 1 }}>
        <strong>{entry.media === 'video' ? t('v12.callLogVideo') : t('v12.callLogAudio')}</strong>
        <span className="mono" style={{ fontSize: 12 }}>
          {detail}
        </span>
      </div>
      {props.canCallBack && (
        <button type="button" className="quor-btn" disabled={props.callBackDisabled} onClick={props.onCallBack}>
          {t('v12.callBackBtn')}
        </button>
      )}
    </div>
  );
}
