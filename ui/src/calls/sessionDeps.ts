import { playNotificationChime } from '../prefs/chime';
import { browserMediaRuntime, type MediaRuntime } from './mediaRuntime';
import { pageSessions, type SessionRegistry } from './sessionRegistry';

/** What the call store and the huddle store both take from the page; tests pass fakes. */
export interface MediaSessionDeps {
  runtime: MediaRuntime;
  sessions: SessionRegistry;
  chime: () => void;
  now: () => number;
}

export const pageMediaSessionDeps: MediaSessionDeps = {
  runtime: browserMediaRuntime,
  sessions: pageSessions,
  chime: playNotificationChime,
  now: () => Date.now(),
};
