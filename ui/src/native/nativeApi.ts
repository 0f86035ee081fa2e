import { invokeCommand as call, listenEvent, type Unsubscribe } from './shell';
import type {
  AttachmentUploadInput,
  CallSignalEvent,
  ContactRecord,
  DeviceTransferOffer,
  DiagnosticsDto,
  DirectoryPeerEntry,
  DmMutatedEventDto,
  UploadProgressEventDto,
  ForwardMessageInput,
  InitializeVaultInput,
  LocalProfileSummary,
  MessageScope,
  NetworkStatusDto,
  ReceiptEventDto,
  RecordCallLogInput,
  RelayProbeDto,
  SendCallSignalInput,
  StarredMessageItem,
  StoredMessage,
  TransferEndedEventDto,
  TranscriptFormat,
  TypingEventDto,
  UpdateSettingsInput,
  VaultCompactionReport,
  VaultSearchHit,
  VaultStatus,
  VaultStorageStats,
} from './types';

/** Vault, profile, settings, network, contacts, direct messages, calls, backups and device transfer. */
export const nativeApi = {
  getVaultStatus: () => call<VaultStatus>('get_vault_status'),
  initializeVault: (input: InitializeVaultInput) =>
    call<LocalProfileSummary>('initialize_vault', {
      displayName: input.displayName,
      passphrase: input.passphrase,
      transportMode: input.transportMode,
      relayUrl: input.relayUrl,
      relayToken: input.relayToken,
      startEmbeddedServer: input.startEmbeddedServer,
    }),
  unlockVault: (passphrase: string | null) => call<LocalProfileSummary>('unlock_vault', { passphrase }),
  lockVault: () => call<null>('lock_vault'),
  changeVaultPassphrase: (currentPassphrase: string | null, newPassphrase: string | null) =>
    call<LocalProfileSummary>('change_vault_passphrase', { currentPassphrase, newPassphrase }),
  getProfile: () => call<LocalProfileSummary>('get_profile'),
  updateSettings: (input: UpdateSettingsInput) =>
    call<LocalProfileSummary>('update_settings', {
      displayName: input.displayName ?? null,
      transportMode: input.transportMode ?? null,
      relayUrl: input.relayUrl ?? null,
      relayToken: input.relayToken ?? null,
      clearRelayToken: input.clearRelayToken ?? null,
      serverDiscoverable: input.serverDiscoverable ?? null,
      lanEnabled: input.lanEnabled ?? null,
      embeddedRelayPort: input.embeddedRelayPort ?? null,
    }),
  testRelayServer: (relayUrl: string, relayToken: string | null) =>
    call<RelayProbeDto>('test_relay_server', { relayUrl, relayToken }),
  searchServerDirectory: (query: string) => call<DirectoryPeerEntry[]>('search_server_directory', { query }),
  listContacts: () => call<ContactRecord[]>('list_contacts'),
  addContactByInvite: (inviteUri: string) => call<ContactRecord>('add_contact_by_invite', { inviteUri }),
  addContactByPeerId: (peerId: string) => call<ContactRecord>('add_contact_by_peer_id', { peerId }),
  addContactFromLan: (endpointUrl: string) => call<ContactRecord>('add_contact_from_lan', { endpointUrl }),
  setContactVerified: (peerId: string, verified: boolean) =>
    call<ContactRecord>('set_contact_verified', { peerId, verified }),
  markConversationRead: (peerId: string) => call<null>('mark_conversation_read', { peerId }),
  sendTypingIndicator: (peerId: string, isTyping: boolean) =>
    call<boolean>('send_typing_indicator', { peerId, isTyping }),
  /** The conversation's newest window of messages, oldest first; with `before`, the window just older than that message. */
  listMessages: (peerId: string, before?: string) =>
    call<StoredMessage[]>('list_messages', before === undefined ? { peerId } : { peerId, before }),
  sendMessage: (peerId: string, text: string) => call<StoredMessage>('send_message', { peerId, text }),
  sendDmRich: (
    peerId: string,
    text: string,
    replyToMsgId: string | null,
    attachment: AttachmentUploadInput | null,
  ) => call<StoredMessage>('send_dm_rich', { peerId, text, replyToMsgId, attachment }),
  toggleDmReaction: (peerId: string, msgId: string, emoji: string) =>
    call<boolean>('toggle_dm_reaction', { peerId, msgId, emoji }),
  editDmMessage: (peerId: string, msgId: string, newText: string) =>
    call<null>('edit_dm_message', { peerId, msgId, newText }),
  deleteDmMessage: (peerId: string, msgId: string) => call<null>('delete_dm_message', { peerId, msgId }),
  saveAttachmentToPath: (attachmentId: string, destPath: string) =>
    call<string>('save_attachment_to_path', { attachmentId, destPath }),
  searchLocalVault: (query: string) => call<VaultSearchHit[]>('search_local_vault', { query }),
  setDmDisappearingTimer: (peerId: string, ttlSecs: number) =>
    call<null>('set_dm_disappearing_timer', { peerId, ttlSecs }),
  purgeExpiredMessages: () => call<number>('purge_expired_messages'),
  exportEncryptedBackup: (backupPassphrase: string, destPath: string) =>
    call<number>('export_encrypted_backup', { backupPassphrase, destPath }),
  restoreEncryptedBackup: (backupPassphrase: string, srcPath: string) =>
    call<VaultStatus>('restore_encrypted_backup', { backupPassphrase, srcPath }),
  openSelfNotes: () => call<ContactRecord>('open_self_notes'),
  setContactMuted: (peerId: string, muted: boolean) => call<ContactRecord>('set_contact_muted', { peerId, muted }),
  clearDmHistory: (peerId: string) => call<number>('clear_dm_history', { peerId }),
  deleteContact: (peerId: string) => call<null>('delete_contact', { peerId }),
  exportDmTranscript: (peerId: string, format: TranscriptFormat, destPath: string) =>
    call<number>('export_dm_transcript', { peerId, format, destPath }),
  setReadReceiptsEnabled: (enabled: boolean) =>
    call<LocalProfileSummary>('set_read_receipts_enabled', { enabled }),
  retryDmMessage: (peerId: string, msgId: string) => call<StoredMessage>('retry_dm_message', { peerId, msgId }),
  forwardMessage: (input: ForwardMessageInput) =>
    call<string>('forward_message', {
      sourceScope: input.sourceScope,
      sourceMsgId: input.sourceMsgId,
      targetPeerId: input.targetPeerId ?? null,
      targetSpaceId: input.targetSpaceId ?? null,
      targetChannelId: input.targetChannelId ?? null,
    }),
  toggleStarredMessage: (scope: MessageScope, msgId: string) =>
    call<boolean>('toggle_starred_message', { scope, msgId }),
  listStarredMessages: () => call<StarredMessageItem[]>('list_starred_messages'),
  setContactPinned: (peerId: string, pinned: boolean) => call<ContactRecord>('set_contact_pinned', { peerId, pinned }),
  renameContact: (peerId: string, displayName: string) =>
    call<ContactRecord>('rename_contact', { peerId, displayName }),
  setContactBlocked: (peerId: string, blocked: boolean) =>
    call<ContactRecord>('set_contact_blocked', { peerId, blocked }),
  markAllConversationsRead: () => call<number>('mark_all_conversations_read'),
  getVaultStorageStats: () => call<VaultStorageStats>('get_vault_storage_stats'),
  compactVault: () => call<VaultCompactionReport>('compact_vault'),
  recordCallLog: (input: RecordCallLogInput) =>
    call<unknown>('record_call_log', {
      peerId: input.peerId,
      direction: input.direction,
      media: input.media,
      outcome: input.outcome,
      durationSecs: input.durationSecs,
    }),
  startDeviceTransfer: () => call<DeviceTransferOffer>('start_device_transfer'),
  stopDeviceTransfer: () => call<null>('stop_device_transfer'),
  receiveDeviceTransfer: (transferUriOrUrl: string, pairingCode?: string | null) =>
    call<VaultStatus>('receive_device_transfer', { transferUriOrUrl, pairingCode: pairingCode ?? null }),
  sendCallSignal: (input: SendCallSignalInput) =>
    call<string>('send_call_signal', {
      peerId: input.peerId,
      callId: input.callId,
      signalKind: input.signalKind,
      media: input.media,
      sdp: input.sdp ?? null,
      candidateJson: input.candidateJson ?? null,
    }),
  getNetworkStatus: () => call<NetworkStatusDto>('get_network_status'),
  startEmbeddedRelay: (port: number | null, accessToken: string | null, connectSelf: boolean) =>
    call<NetworkStatusDto>('start_embedded_relay', { port, accessToken, connectSelf }),
  stopEmbeddedRelay: () => call<NetworkStatusDto>('stop_embedded_relay'),
  replenishPrekeys: () => call<LocalProfileSummary>('replenish_prekeys'),
  getAppDiagnostics: () => call<DiagnosticsDto>('get_app_diagnostics'),

  onIncomingMessage: (cb: (message: StoredMessage) => void): Promise<Unsubscribe> =>
    listenEvent('quorvane://message', (payload) => cb(payload as StoredMessage)),
  onReceipt: (cb: (receipt: ReceiptEventDto) => void): Promise<Unsubscribe> =>
    listenEvent('quorvane://receipt', (payload) => cb(payload as ReceiptEventDto)),
  onTyping: (cb: (typing: TypingEventDto) => void): Promise<Unsubscribe> =>
    listenEvent('quorvane://typing', (payload) => cb(payload as TypingEventDto)),
  onNetworkChanged: (cb: () => void): Promise<Unsubscribe> => listenEvent('quorvane://network-changed', () => cb()),
  onDmMutated: (cb: (mutation: DmMutatedEventDto) => void): Promise<Unsubscribe> =>
    listenEvent('quorvane://dm-mutated', (payload) => cb(payload as DmMutatedEventDto)),
  onUploadProgress: (cb: (progress: UploadProgressEventDto) => void): Promise<Unsubscribe> =>
    listenEvent('quorvane://upload-progress', (payload) => cb(payload as UploadProgressEventDto)),
  onCallSignal: (cb: (signal: CallSignalEvent) => void): Promise<Unsubscribe> =>
    listenEvent('quorvane://call-signal', (payload) => cb(payload as CallSignalEvent)),
  onTransferEnded: (cb: (ended: TransferEndedEventDto) => void): Promise<Unsubscribe> =>
    listenEvent('quorvane://transfer-ended', (payload) => cb(payload as TransferEndedEventDto)),
};

export type NativeApi = typeof nativeApi;
