import { createContext, useContext } from 'react';

/**
 * What the workspace screens show of huddles: participants per channel, the channel of the active
 * huddle, joining and leaving. The page root provides the huddle store's view; without one the
 * screens show no huddle at all.
 */
export interface HuddleView {
  participantCount(channelId: string): number;
  activeChannelId: string | null;
  joinHuddle(spaceId: string, channelId: string, channelName: string): Promise<void>;
  leaveHuddle(): Promise<void>;
}

export const idleHuddleView: HuddleView = {
  participantCount: () => 0,
  activeChannelId: null,
  joinHuddle: () => Promise.resolve(),
  leaveHuddle: () => Promise.resolve(),
};

export const HuddleViewContext = createContext<HuddleView>(idleHuddleView);

export const useHuddleView = () => useContext(HuddleViewContext);
