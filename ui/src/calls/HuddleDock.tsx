import { Headphones, Lock, Mic, MicOff, PhoneOff, X } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { formatClock } from '../polls/inBand';
import { useHuddleStore, type HuddleParticipant } from './huddleStore';
import { useElapsedSeconds } from './useElapsedSeconds';

const NO_PARTICIPANTS: HuddleParticipant[] = [];

/** The bar of the huddle the user is in, or the last join error. */
export function HuddleDock() {
  const { t } = useTranslation();
  const active = useHuddleStore((s) => s.activeHuddle);
  const participants = useHuddleStore((s) => (s.activeHuddle ? s.participantsByChannel[s.activeHuddle.channelId] : undefined) ?? NO_PARTICIPANTS);
  const error = useHuddleStore((s) => s.error);
  const connectionLost = useHuddleStore((s) => s.connectionLost);
  const actions = useHuddleStore.getState;
  const elapsed = useElapsedSeconds(active?.joinedAtMs ?? null);

  if (!active) {
    const shown = error ?? (connectionLost ? t('v13.huddleConnectionLost') : null);
    if (!shown) return null;
    return (
      <div className="call-error-toast huddle" role="alert">
        <span>{shown}</span>
        <button type="button" className="reaction-add-btn" aria-label={t('common.cancel')} onClick={actions().forceCleanup}>
          <X size={14} aria-hidden="true" />
        </button>
      </div>
    );
  }

  const muteTitle = active.muted ? t('v11.unmuteMic') : t('v11.muteMic');
  return (
    <section className="huddle-dock" aria-label={t('v13.huddleTitle')}>
      <div className="huddle-dock-left">
        <div className="huddle-dock-line">
          <span className="call-live-dot is-live" aria-hidden="true" />
          <Headphones size={16} color="var(--accent)" aria-hidden="true" />
          <strong className="huddle-channel-name">#{active.channelName}</strong>
          <span className="mono" style={{ color: 'var(--accent)' }}>
            {formatClock(elapsed)}
          </span>
        </div>
        <div className="huddle-dock-line huddle-badge-line">
          <Lock size={11} color="var(--success)" aria-hidden="true" />
          <span>{t('v13.huddleE2eeBadge')}</span>
        </div>
      </div>
      <ul className="huddle-participants">
        {participants.map((p) => (
          <li key={p.peerId} className={`huddle-peer-chip${p.connected ? ' is-connected' : ''}`}>
            <span>{p.name}</span>
            {p.muted ? <MicOff size={12} color="var(--danger)" aria-hidden="true" /> : <Mic size={12} color="var(--success)" aria-hidden="true" />}
          </li>
        ))}
      </ul>
      <div className="huddle-controls">
        <button
          type="button"
          className={`quor-icon-btn${active.muted ? ' is-active' : ''}`}
          style={{ width: 32, height: 32 }}
          title={muteTitle}
          aria-label={muteTitle}
          onClick={actions().toggleMute}
        >
          {active.muted ? <MicOff size={16} color="var(--danger)" aria-hidden="true" /> : <Mic size={16} aria-hidden="true" />}
        </button>
        <button type="button" className="quor-btn call-btn-danger" onClick={() => void actions().leaveHuddle()}>
          <PhoneOff size={15} aria-hidden="true" />
          {t('v13.leaveHuddle')}
        </button>
      </div>
    </section>
  );
}
