import { invokeCommand as call, listenEvent, type Unsubscribe } from './shell';
import type {
  AttachmentUploadInput,
  ChannelWritePolicy,
  CreateSpaceChannelInput,
  CreateSpaceChannelResult,
  CreateSpaceInput,
  DirectoryPeerEntry,
  SendSpaceHuddleSignalInput,
  SpaceActionResultDto,
  SpaceHuddleEvent,
  SpaceRole,
  SpaceSummary,
  SpaceUpdatedEventDto,
  StoredSpaceMessage,
  TranscriptFormat,
  UpdateSpaceSettingsInput,
} from './types';

export const DEFAULT_INITIAL_CHANNEL_NAME = 'genel';
export const DEFAULT_EPOCH_ROTATION_REASON = 'manual_pcs_rotation';

/** Workspaces: channels, members, messages, threads and huddle signals. */
export const spaceApi = {
  listSpaces: () => call<SpaceSummary[]>('list_spaces'),
  createSpace: (input: CreateSpaceInput) =>
    call<SpaceSummary>('create_space', {
      name: input.name,
      description: input.description ?? null,
      initialChannelName: input.initialChannelName ?? DEFAULT_INITIAL_CHANNEL_NAME,
      transportPolicy: input.transportPolicy,
      relayUrl: input.relayUrl ?? null,
      relayToken: input.relayToken ?? null,
      allowLanHybrid: input.allowLanHybrid ?? null,
    }),
  createSpaceChannel: (input: CreateSpaceChannelInput) =>
    call<CreateSpaceChannelResult>('create_space_channel', {
      spaceId: input.spaceId,
      name: input.name,
      topic: input.topic ?? null,
      writePolicy: input.writePolicy,
    }),
  deleteSpaceChannel: (spaceId: string, channelId: string) =>
    call<SpaceActionResultDto>('delete_space_channel', { spaceId, channelId }),
  inviteSpaceMember: (spaceId: string, peerId: string, role: SpaceRole) =>
    call<SpaceActionResultDto>('invite_space_member', { spaceId, peerId, role }),
  removeSpaceMember: (spaceId: string, peerId: string) =>
    call<SpaceActionResultDto>('remove_space_member', { spaceId, peerId }),
  setSpaceMemberRole: (spaceId: string, peerId: string, role: SpaceRole) =>
    call<SpaceActionResultDto>('set_space_member_role', { spaceId, peerId, role }),
  rotateSpaceEpoch: (spaceId: string, reason?: string | null) =>
    call<SpaceActionResultDto>('rotate_space_epoch', { spaceId, reason: reason ?? DEFAULT_EPOCH_ROTATION_REASON }),
  updateSpaceSettings: (input: UpdateSpaceSettingsInput) =>
    call<SpaceActionResultDto>('update_space_settings', {
      spaceId: input.spaceId,
      name: input.name,
      description: input.description ?? null,
      transportPolicy: input.transportPolicy,
      relayUrl: input.relayUrl ?? null,
      relayToken: input.relayToken ?? null,
      clearRelayToken: input.clearRelayToken ?? null,
      allowLanHybrid: input.allowLanHybrid ?? null,
    }),
  /** The channel's newest window of posts, oldest first; with `before`, the window just older than that post. */
  listSpaceMessages: (spaceId: string, channelId: string, before?: string) =>
    call<StoredSpaceMessage[]>('list_space_messages', before === undefined ? { spaceId, channelId } : { spaceId, channelId, before }),
  /** The thread's newest window of replies, oldest first; with `before`, the window just older than that reply. */
  listThreadReplies: (spaceId: string, channelId: string, threadRootId: string, before?: string) =>
    call<StoredSpaceMessage[]>('list_thread_replies', before === undefined ? { spaceId, channelId, threadRootId } : { spaceId, channelId, threadRootId, before }),
  markSpaceChannelRead: (spaceId: string, channelId: string) =>
    call<null>('mark_space_channel_read', { spaceId, channelId }),
  sendSpaceMessage: (spaceId: string, channelId: string, text: string, threadRootId?: string | null) =>
    call<StoredSpaceMessage>('send_space_message', { spaceId, channelId, text, threadRootId: threadRootId ?? null }),
  sendSpaceMessageRich: (
    spaceId: string,
    channelId: string,
    text: string,
    threadRootId?: string | null,
    attachment?: AttachmentUploadInput | null,
  ) => call<StoredSpaceMessage>('send_space_message_rich', { spaceId, channelId, text, threadRootId, attachment }),
  toggleSpaceReaction: (spaceId: string, channelId: string, msgId: string, emoji: string) =>
    call<boolean>('toggle_space_reaction', { spaceId, channelId, msgId, emoji }),
  editSpaceMessage: (spaceId: string, channelId: string, msgId: string, newText: string) =>
    call<null>('edit_space_message', { spaceId, channelId, msgId, newText }),
  deleteSpaceMessage: (spaceId: string, channelId: string, msgId: string) =>
    call<null>('delete_space_message', { spaceId, channelId, msgId }),
  pinSpaceMessage: (spaceId: string, channelId: string, msgId: string, pinned: boolean) =>
    call<null>('pin_space_message', { spaceId, channelId, msgId, pinned }),
  setChannelDisappearingTimer: (spaceId: string, channelId: string, ttlSecs: number) =>
    call<null>('set_channel_disappearing_timer', { spaceId, channelId, ttlSecs }),
  updateSpaceChannel: (
    spaceId: string,
    channelId: string,
    name: string,
    topic: string,
    writePolicy: ChannelWritePolicy,
  ) => call<SpaceSummary>('update_space_channel', { spaceId, channelId, name, topic, writePolicy }),
  exportChannelTranscript: (spaceId: string, channelId: string, format: TranscriptFormat, destPath: string) =>
    call<number>('export_channel_transcript', { spaceId, channelId, format, destPath }),
  leaveOrDeleteSpace: (spaceId: string, acceptInvitationFrom?: string) =>
    call<null>('leave_or_delete_space', acceptInvitationFrom === undefined ? { spaceId } : { spaceId, acceptInvitationFrom }),
  searchSpaceDirectory: (spaceId: string, query: string) =>
    call<DirectoryPeerEntry[]>('search_space_directory', { spaceId, query }),
  sendSpaceHuddleSignal: (input: SendSpaceHuddleSignalInput) =>
    call<number>('send_space_huddle_signal', {
      spaceId: input.spaceId,
      channelId: input.channelId,
      targetPeerId: input.targetPeerId,
      kind: input.kind,
      muted: input.muted,
      sdp: input.sdp ?? null,
      candidateJson: input.candidateJson ?? null,
    }),

  onSpaceUpdated: (cb: (update: SpaceUpdatedEventDto) => void): Promise<Unsubscribe> =>
    listenEvent('quorvane://space-updated', (payload) => cb(payload as SpaceUpdatedEventDto)),
  onSpaceMessage: (cb: (message: StoredSpaceMessage) => void): Promise<Unsubscribe> =>
    listenEvent('quorvane://space-message', (payload) => cb(payload as StoredSpaceMessage)),
  onSpaceHuddle: (cb: (signal: SpaceHuddleEvent) => void): Promise<Unsubscribe> =>
    listenEvent('quorvane://space-huddle', (payload) => cb(payload as SpaceHuddleEvent)),
};

export type SpaceApi = typeof spaceApi;
