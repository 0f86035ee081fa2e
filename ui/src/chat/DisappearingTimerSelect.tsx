import type { TFunction } from 'i18next';
import { useTranslation } from 'react-i18next';
import { DISAPPEARING_TIMER_CHOICES } from '../prefs/preferences';

const DURATION_UNITS = [
  { seconds: 86_400, key: 'v4.ttlDays' },
  { seconds: 3_600, key: 'v4.ttlHours' },
  { seconds: 60, key: 'v4.ttlMinutes' },
] as const;

/** A timer's label: the choice's own text, or for a value a peer set outside the choices its duration. */
export function disappearingTimerLabel(t: TFunction, seconds: number): string {
  if ((DISAPPEARING_TIMER_CHOICES as readonly number[]).includes(seconds)) return t(`v4.ttl_${seconds}`);
  const unit = DURATION_UNITS.find((u) => seconds % u.seconds === 0);
  return unit ? t(unit.key, { count: seconds / unit.seconds }) : t('v4.ttlSeconds', { count: seconds });
}

/** The choices offered, with the current value added when a peer set one outside them. */
function timerOptions(current: number): number[] {
  const choices: number[] = [...DISAPPEARING_TIMER_CHOICES];
  return choices.includes(current) ? choices : [...choices, current].sort((a, b) => a - b);
}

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
      {timerOptions(props.seconds).map((choice) => (
        <option key={choice} value={choice}>
          {disappearingTimerLabel(t, choice)}
        </option>
      ))}
    </select>
  );
}
