// What the main store needs of the call, huddle and workspace stores. Stores reach one another
// through these current-state getters, so each can be tested with fakes.

export interface CallControl {
  phase: 'idle' | 'outgoing' | 'incoming' | 'connecting' | 'connected';
  startCall(peerId: string, media: 'audio' | 'video'): Promise<void>;
  declineIncomingCall(): Promise<void>;
  hangup(): Promise<void>;
  /** Ends a call with this peer, if any; resolves once the hang-up has been handed over. */
  endCallWith(peerId: string): Promise<void>;
  forceCleanup(): void;
  handleIncomingSignal(signal: unknown): void;
}

export interface HuddleControl {
  activeHuddle: unknown | null;
  leaveHuddle(): Promise<void>;
  forceCleanup(): void;
  handleIncomingHuddleEvent(event: unknown): void;
}

export interface SpaceControl {
  activeSection: 'dm' | 'space';
  refreshSpaces(): Promise<void>;
  setActiveSection(section: 'dm' | 'space'): void;
  openThread(spaceId: string, channelId: string, rootId: string): Promise<void>;
  resetSpacesOnLock(): void;
}

/** Stand-in for the media stores until calls and huddles exist: never busy, nothing to release. */
export const idleCallControl: CallControl = {
  phase: 'idle',
  startCall: () => Promise.resolve(),
  declineIncomingCall: () => Promise.resolve(),
  hangup: () => Promise.resolve(),
  endCallWith: () => Promise.resolve(),
  forceCleanup: () => {},
  handleIncomingSignal: () => {},
};

export const idleHuddleControl: HuddleControl = {
  activeHuddle: null,
  leaveHuddle: () => Promise.resolve(),
  forceCleanup: () => {},
  handleIncomingHuddleEvent: () => {},
};
