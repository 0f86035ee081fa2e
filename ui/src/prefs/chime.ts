import { isSoundEnabled } from './preferences';

type AudioContextConstructor = new () => AudioContext;

function audioContextConstructor(): AudioContextConstructor | null {
  if (typeof window === 'undefined') return null;
  const scope = window as unknown as { AudioContext?: AudioContextConstructor; webkitAudioContext?: AudioContextConstructor };
  return scope.AudioContext ?? scope.webkitAudioContext ?? null;
}

/** A short rising two-tone chime for new messages and ringing; silent when sound is off. */
export function playNotificationChime(): void {
  if (!isSoundEnabled()) return;
  const Context = audioContextConstructor();
  if (Context === null) return;
  try {
    const ctx = new Context();
    const t0 = ctx.currentTime;
    const oscillator = ctx.createOscillator();
    oscillator.type = 'sine';
    oscillator.frequency.setValueAtTime(523.25, t0);
    oscillator.frequency.exponentialRampToValueAtTime(659.25, t0 + 0.09);
    const gain = ctx.createGain();
    gain.gain.setValueAtTime(0.001, t0);
    gain.gain.exponentialRampToValueAtTime(0.055, t0 + 0.02);
    gain.gain.exponentialRampToValueAtTime(0.0001, t0 + 0.19);
    oscillator.connect(gain);
    gain.connect(ctx.destination);
    oscillator.onended = () => {
      void ctx.close().catch(() => {});
    };
    oscillator.start(t0);
    oscillator.stop(t0 + 0.2);
  } catch {
    // audio is a nicety; a refused context changes nothing
  }
}
