// One call or one huddle at a time: each store registers how to end itself and whether it is
// running (or starting), and starting one ends the other first.

export type SessionKind = 'call' | 'huddle';
type Ender = () => Promise<void> | void;
type Probe = () => boolean;

export interface SessionRegistry {
  /** `isBusy` tells whether a session of this kind is running or still starting (capture pending). */
  registerSessionEnder(kind: SessionKind, ender: Ender, isBusy?: Probe): void;
  /** Runs the ender of the other kind (missing ones are skipped, failing ones ignored). */
  endOtherSession(kind: SessionKind): Promise<void>;
  /** Whether the other kind is running or starting: a session must not complete beside it. */
  otherSessionBusy(kind: SessionKind): boolean;
}

const other = (kind: SessionKind): SessionKind => (kind === 'call' ? 'huddle' : 'call');

export function createSessionRegistry(): SessionRegistry {
  const enders = new Map<SessionKind, Ender>();
  const probes = new Map<SessionKind, Probe>();
  return {
    registerSessionEnder(kind, ender, isBusy) {
      enders.set(kind, ender);
      if (isBusy) probes.set(kind, isBusy);
      else probes.delete(kind);
    },
    async endOtherSession(kind) {
      const ender = enders.get(other(kind));
      if (!ender) return;
      try {
        await ender();
      } catch {
        // the new session starts whatever the old one did
      }
    },
    otherSessionBusy(kind) {
      return probes.get(other(kind))?.() ?? false;
    },
  };
}

/** The page's registry, shared by the call store and the huddle store. */
export const pageSessions = createSessionRegistry();
