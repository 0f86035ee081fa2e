import { useTranslation } from 'react-i18next';
import { DISAPPEARING_TIMER_CHOICES } from '../prefs/preferences';

/** The disappearing-message timer of a conversation or channel; `titled` repeats the label as a tooltip. */
export function DisappearingTimerSelect(props: { seconds: number; onChoose: (seconds: number) => void; titled?: boolean }) {
  const { t } = useTranslation();
  const label = t('v4.timerTooltip');
  return (
    <select
      className="timer-select"
      title={props.titled ? label : undefined}
      aria-label={label}
      value={props.seconds}
      onChange={(e) => props.onChoose(Number(e.target.value))}
    >
      {DISAPPEARING_TIMER_CHOICES.map((choice) => (
        <option key={choice} value={choice}>
          {t(`v4.ttl_${choice}`)}
        </option>
      ))}
    </select>
  );
}
