import { useHuddleStore } from '../calls/huddleStore';

/** What the workspace screens show of a channel's huddle: its participant count and whether the viewer is in it. */
export function useChannelHuddle(channelId: string) {
  const participants = useHuddleStore((s) => s.participantsByChannel[channelId]?.length ?? 0);
  const joined = useHuddleStore((s) => s.activeHuddle?.channelId === channelId);
  return { participants, joined };
}
