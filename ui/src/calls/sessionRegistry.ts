// One call or one huddle at a time: each store registers how to end itself, and starting one
// ends the other first.

export type SessionKind = 'call' | 'huddle';
type Ender = () => Promise<void> | void;

export interface SessionRegistry {
  registerSessionEnder(kind: SessionKind, ender: Ender): void;
  /** Runs the ender of the other kind (missing ones are skipped, failing ones ignored). */
  endOtherSession(kind: SessionKind): Promise<void>;
}

export function createSessionRegistry(): SessionRegistry {
  const enders = new Map<SessionKind, Ender>();
  return {
    registerSessionEnder(kind, ender) {
      enders.set(kind, ender);
    },
    async endOtherSession(kind) {
      const ender = enders.get(kind === 'call' ? 'huddle' : 'call');
      if (!ender) return;
      try {
        await ender();
      } catch {
        // the new session starts whatever the old one did
      }
    },
  };
}

/** The page's registry, shared by the call store and the huddle store. */
export const pageSessions = createSessionRegistry();
