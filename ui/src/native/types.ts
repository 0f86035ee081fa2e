// Records exchanged with the native side. Results keep the native snake_case keys; command
// argument objects use camelCase keys, as the dispatcher reads them.

export type TransportMode = 'hybrid' | 'server_only' | 'lan_only';
export type RelayState =
  | 'disconnected'
  | 'connecting'
  | 'connected'
  | 'error'
  | 'unconfigured'
  | 'disabled_lan_only';
export type VerificationStatus = 'unverified' | 'verified' | 'key_changed';
export type DeliveryState =
  | 'encrypted_local'
  | 'sent_via_relay'
  | 'sent_via_lan'
  | 'delivered'
  | 'read'
  | 'failed';
export type MessageDirection = 'outgoing' | 'incoming';
export type MessageScope = 'dm' | 'space';
export type TranscriptFormat = 'markdown' | 'json';
export type CallSignalKind = 'offer' | 'answer' | 'ice_candidate' | 'reject' | 'hangup' | 'busy';
export type CallMedia = 'audio' | 'video';
export type HuddleSignalKind = 'join' | 'leave' | 'offer' | 'answer' | 'ice_candidate' | 'mute_state';
export type SpaceTransportPolicy = 'zinthoral_server' | 'hybrid' | 'custom_server' | 'lan_only';
export type SpaceRole = 'owner' | 'admin' | 'moderator' | 'member' | 'guest';
export type ChannelWritePolicy = 'all_members' | 'moderators_and_above';

// ---- vault, profile, contacts, direct messages ----

export interface VaultStatus {
  initialized: boolean;
  unlocked: boolean;
  passphrase_protected: boolean;
  peer_id: string | null;
  display_name: string | null;
}

export interface LocalProfileSummary {
  peer_id: string;
  display_name: string;
  ik_sign_pub_hex: string;
  ik_dh_pub_hex: string;
  passphrase_protected: boolean;
  transport_mode: TransportMode;
  relay_url: string;
  has_relay_token: boolean;
  server_discoverable: boolean;
  send_read_receipts: boolean;
  lan_enabled: boolean;
  embedded_relay_port: number;
  remaining_opks: number;
  invite_uri: string;
}

export interface SafetyNumber {
  groups: string[];
  numeric: string;
  qr_payload: string;
}

export interface ContactRecord {
  peer_id: string;
  display_name: string;
  ik_sign_pub_hex: string;
  ik_dh_pub_hex: string;
  verification_status: VerificationStatus;
  safety_number: SafetyNumber;
  has_active_session: boolean;
  relay_url: string | null;
  lan_endpoint: string | null;
  unread_count: number;
  last_message_preview: string | null;
  last_message_at_ms: number | null;
  /** "call" only for this device's own call-log entry; null without messages. */
  last_message_kind: 'text' | 'call' | null;
  created_at_ms: number;
  disappearing_ttl_secs: number;
  is_muted: boolean;
  is_pinned: boolean;
  is_blocked: boolean;
  is_self_notes: boolean;
}

export interface CiphertextProof {
  protocol: string;
  used_x3dh: boolean;
  ratchet_n: number;
  ratchet_pn: number;
  dh_pub_short: string;
  ciphertext_bytes: number;
  ciphertext_sha256: string;
  wire_preview_b64: string;
}

export interface AttachmentMeta {
  attachment_id: string;
  filename: string;
  mime_type: string;
  size_bytes: number;
  sha256_hex: string;
  /** Always null: the page fetches the content it shows with `fetchAttachmentContent`. */
  preview_data_url: string | null;
  received_chunks: number;
  total_chunks: number;
}

export interface ReactionSummary {
  emoji: string;
  count: number;
  peer_ids: string[];
  reacted_by_me: boolean;
}

export interface StoredMessage {
  id: string;
  peer_id: string;
  direction: MessageDirection;
  text: string;
  sent_at_ms: number;
  delivery_state: DeliveryState;
  transport: string;
  proof: CiphertextProof;
  reply_to_msg_id: string | null;
  reply_preview: string | null;
  attachment: AttachmentMeta | null;
  edited_at_ms: number | null;
  expires_at_ms: number | null;
  is_deleted: boolean;
  is_starred: boolean;
  reactions: ReactionSummary[];
}

/** An attachment as the page uploads it with a message. */
export interface AttachmentUploadInput {
  filename: string;
  mime_type: string;
  data_b64: string;
}

export interface VaultSearchHit {
  kind: 'dm_message' | 'space_message';
  msg_id: string;
  peer_id: string | null;
  space_id: string | null;
  channel_id: string | null;
  title: string;
  subtitle: string;
  snippet: string;
  sent_at_ms: number;
}

export interface StarredMessageItem {
  scope: MessageScope;
  msg_id: string;
  peer_id: string | null;
  space_id: string | null;
  channel_id: string | null;
  thread_root_id: string | null;
  title: string;
  subtitle: string;
  sender_name: string;
  text: string;
  attachment_filename: string | null;
  sent_at_ms: number;
  starred_at_ms: number;
}

export interface CallSignalEvent {
  peer_id: string;
  call_id: string;
  signal_kind: CallSignalKind;
  media: CallMedia;
  sdp: string | null;
  candidate_json: string | null;
  sent_at_ms: number;
}

export interface VaultStorageStats {
  db_bytes: number;
  contacts_count: number;
  spaces_count: number;
  channels_count: number;
  dm_messages_count: number;
  space_messages_count: number;
  attachments_count: number;
  attachments_bytes: number;
  pending_chunks_count: number;
  starred_count: number;
}

export interface VaultCompactionReport {
  bytes_before: number;
  bytes_after: number;
  expired_purged: number;
  stale_chunks_removed: number;
  orphaned_removed: number;
}

// ---- network ----

export interface DeviceTransferOffer {
  transfer_uri: string;
  lan_url: string;
  pairing_code: string;
  expires_in_secs: number;
  size_bytes: number;
}

/** Why a device-transfer offer's server stopped. */
export type TransferEndReason = 'completed' | 'expired' | 'stopped' | 'wrong_codes';

/** Sent when the server of an offer (named by its download URL) stopped. */
export interface TransferEndedEventDto {
  lan_url: string;
  reason: TransferEndReason;
}

export interface DirectoryPeerEntry {
  peer_id: string;
  display_name: string;
  online: boolean;
  updated_at_ms: number;
}

export interface RelayHealthResponse {
  service: string;
  version: string;
  zero_knowledge: boolean;
  transport: string;
  token_required: boolean;
  registered_peers: number;
  online_connections: number;
  queued_envelopes: number;
}

export interface LanPeer {
  peer_id: string;
  display_name: string;
  endpoint_url: string;
  last_seen_ms: number;
}

export interface EnvelopeAuditEntry {
  id: string;
  direction: 'incoming' | 'outgoing';
  transport: 'lan' | 'relay' | 'relay-ws' | 'local';
  from_peer_id: string;
  to_peer_id: string;
  payload_bytes: number;
  payload_preview_b64: string;
  timestamp_ms: number;
}

export interface NetworkStatusDto {
  transport_mode: TransportMode;
  relay_url: string;
  has_relay_token: boolean;
  server_discoverable: boolean;
  relay_state: RelayState;
  relay_error: string | null;
  server_service: string | null;
  server_transport: string | null;
  online_peers: string[];
  /** Contacts whose queue at the relay has no room yet for what waits here; it goes by itself once there is. */
  relay_full_peers: string[];
  embedded_relay_running: boolean;
  embedded_relay_url: string | null;
  embedded_relay_lan_url: string | null;
  embedded_relay_health: RelayHealthResponse | null;
  lan_enabled: boolean;
  lan_endpoint: string | null;
  lan_share_endpoint: string | null;
  lan_peers: LanPeer[];
  recent_envelopes: EnvelopeAuditEntry[];
  /** A device transfer moved the vault away: this device neither sends nor connects. */
  moved_away: boolean;
}

export interface LogEntry {
  timestamp: string;
  level: 'info' | 'warn';
  message: string;
}

export interface DiagnosticsDto {
  version: string;
  build: string;
  profile_name: string;
  vault_path: string;
  log_path: string;
  logs: LogEntry[];
}

export type RelayProbeErrorKind =
  | 'auth_required'
  | 'route_not_deployed'
  | 'server_error'
  | 'invalid_url'
  | 'unreachable';

export interface RelayProbeDto {
  ok: boolean;
  resolved_url: string | null;
  latency_ms: number | null;
  status_code: number | null;
  error_kind: RelayProbeErrorKind | null;
  health: RelayHealthResponse | null;
  error: string | null;
}

// ---- workspaces ----

export interface SpaceChannelSummary {
  channel_id: string;
  space_id: string;
  name: string;
  topic: string;
  write_policy: ChannelWritePolicy;
  unread_count: number;
  created_at_ms: number;
  created_by: string;
  last_message_preview: string | null;
  last_message_at_ms: number | null;
  disappearing_ttl_secs: number;
}

export interface SpaceMemberDto {
  peer_id: string;
  display_name: string;
  ik_sign_pub_hex: string;
  role: SpaceRole;
  joined_epoch: number;
  joined_at_ms: number;
  is_self: boolean;
}

export interface SpaceSummary {
  space_id: string;
  name: string;
  description: string;
  transport_policy: SpaceTransportPolicy;
  relay_url: string | null;
  has_custom_relay_token: boolean;
  allow_lan_hybrid: boolean;
  current_epoch: number;
  confirmation_tag_short: string;
  /** The newest epoch other members showed beyond `current_epoch`: this device missed a key change. */
  ahead_epoch_seen: number | null;
  /** The missing key change waited too long or aged out: a fresh invitation is the way back. */
  cannot_catch_up: boolean;
  /** Early events members sent that found no room to wait and were refused (counted for a week). */
  held_events_refused: number;
  my_role: SpaceRole;
  created_at_ms: number;
  created_by: string;
  unread_total: number;
  channels: SpaceChannelSummary[];
  members: SpaceMemberDto[];
  /** Invitations to this workspace refused because it was already held here. */
  refused_invitations: RefusedSpaceInvitation[];
}

export interface RefusedSpaceInvitation {
  inviter_peer_id: string;
  inviter_name: string;
  received_at_ms: number;
}

export interface SpaceCiphertextProof {
  protocol: string;
  epoch: number;
  generation: number;
  confirmation_tag_short: string;
  sender_sig_short: string;
  ciphertext_bytes: number;
  ciphertext_sha256: string;
  wire_preview_b64: string;
}

export interface StoredSpaceMessage {
  id: string;
  space_id: string;
  channel_id: string;
  thread_root_id: string | null;
  sender_peer_id: string;
  sender_name: string;
  sender_role: SpaceRole;
  epoch: number;
  generation: number;
  text: string;
  sent_at_ms: number;
  transport: string;
  reply_count: number;
  last_reply_at_ms: number | null;
  proof: SpaceCiphertextProof;
  attachment: AttachmentMeta | null;
  edited_at_ms: number | null;
  expires_at_ms: number | null;
  is_deleted: boolean;
  is_pinned: boolean;
  is_starred: boolean;
  reactions: ReactionSummary[];
  /** An own post whose copy for some member no road confirmed yet; the program sends it again by itself. */
  delivery_pending: boolean;
}

export interface SpaceHuddleEvent {
  space_id: string;
  channel_id: string;
  actor_peer_id: string;
  actor_name: string;
  target_peer_id: string | null;
  kind: HuddleSignalKind;
  muted: boolean;
  sdp: string | null;
  candidate_json: string | null;
  timestamp_ms: number;
}

export interface SpaceActionResultDto {
  space: SpaceSummary;
  delivered_to: number;
  total_recipients: number;
  transport: string;
}

export interface CreateSpaceChannelResult {
  space: SpaceSummary;
  channel: SpaceChannelSummary;
  delivered_to: number;
  total_recipients: number;
}

// ---- event payloads ----

export interface ReceiptEventDto {
  peer_id: string;
  message_id: string;
  status: 'delivered' | 'read';
}

export interface TypingEventDto {
  peer_id: string;
  is_typing: boolean;
}

export interface DmMutatedEventDto {
  peer_id: string;
  msg_id: string;
  kind: string;
}

/** How many chunks of an own file a road confirmed so far, of how many. */
export interface UploadProgressEventDto {
  peer_id: string;
  message_id: string;
  confirmed: number;
  total: number;
}

export interface SpaceUpdatedEventDto {
  space_id: string;
  summary: string;
}

// ---- operation inputs (camelCase, as the commands read them) ----

export interface InitializeVaultInput {
  displayName: string;
  passphrase?: string | null;
  transportMode?: TransportMode | null;
  relayUrl?: string | null;
  relayToken?: string | null;
  startEmbeddedServer?: boolean | null;
}

export interface UpdateSettingsInput {
  displayName?: string | null;
  transportMode?: TransportMode | null;
  relayUrl?: string | null;
  relayToken?: string | null;
  clearRelayToken?: boolean | null;
  serverDiscoverable?: boolean | null;
  lanEnabled?: boolean | null;
  embeddedRelayPort?: number | null;
}

export interface ForwardMessageInput {
  sourceScope: MessageScope;
  sourceMsgId: string;
  targetPeerId?: string | null;
  targetSpaceId?: string | null;
  targetChannelId?: string | null;
}

export interface RecordCallLogInput {
  peerId: string;
  direction: MessageDirection;
  media: CallMedia;
  outcome: string;
  durationSecs: number;
}

export interface SendCallSignalInput {
  peerId: string;
  callId: string;
  signalKind: CallSignalKind;
  media: CallMedia;
  sdp?: string | null;
  candidateJson?: string | null;
}

export interface CreateSpaceInput {
  name: string;
  description?: string | null;
  initialChannelName?: string | null;
  transportPolicy?: SpaceTransportPolicy;
  relayUrl?: string | null;
  relayToken?: string | null;
  allowLanHybrid?: boolean | null;
}

export interface CreateSpaceChannelInput {
  spaceId: string;
  name: string;
  topic?: string | null;
  writePolicy?: ChannelWritePolicy;
}

export interface UpdateSpaceSettingsInput {
  spaceId: string;
  name: string;
  description?: string | null;
  transportPolicy?: SpaceTransportPolicy;
  relayUrl?: string | null;
  relayToken?: string | null;
  clearRelayToken?: boolean | null;
  allowLanHybrid?: boolean | null;
}

export interface SendSpaceHuddleSignalInput {
  spaceId: string;
  channelId: string;
  targetPeerId: string | null;
  kind: HuddleSignalKind;
  muted: boolean;
  sdp?: string | null;
  candidateJson?: string | null;
}
