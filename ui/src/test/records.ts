import type {
  ContactRecord,
  LocalProfileSummary,
  NetworkStatusDto,
  SpaceMemberDto,
  SpaceRole,
  SpaceSummary,
  StoredSpaceMessage,
  VaultStatus,
} from '../native/types';
import { CALL_LOG_PROTOCOL } from '../polls/inBand';

export function vaultStatus(overrides: Partial<VaultStatus> = {}): VaultStatus {
  return { initialized: true, unlocked: false, passphrase_protected: true, peer_id: 'quor_1', display_name: 'Ada', ...overrides };
}

export function profile(overrides: Partial<LocalProfileSummary> = {}): LocalProfileSummary {
  return {
    peer_id: 'quor_1',
    display_name: 'Ada',
    ik_sign_pub_hex: 'aa',
    ik_dh_pub_hex: 'bb',
    passphrase_protected: false,
    transport_mode: 'server_only',
    relay_url: '',
    has_relay_token: false,
    server_discoverable: false,
    send_read_receipts: true,
    lan_enabled: false,
    embedded_relay_port: 49160,
    remaining_opks: 24,
    invite_uri: 'quorvane://invite/x',
    ...overrides,
  };
}

export function contact(overrides: Partial<ContactRecord> = {}): ContactRecord {
  return {
    peer_id: 'quor_2',
    display_name: 'Bob',
    ik_sign_pub_hex: 'cc',
    ik_dh_pub_hex: 'dd',
    verification_status: 'unverified',
    safety_number: { groups: [], numeric: '', qr_payload: '' },
    has_active_session: false,
    relay_url: null,
    lan_endpoint: null,
    unread_count: 0,
    last_message_preview: null,
    last_message_at_ms: null,
    last_message_kind: null,
    created_at_ms: 1,
    disappearing_ttl_secs: 0,
    is_muted: false,
    is_pinned: false,
    is_blocked: false,
    is_self_notes: false,
    ...overrides,
  };
}

export function networkStatus(overrides: Partial<NetworkStatusDto> = {}): NetworkStatusDto {
  return {
    transport_mode: 'server_only',
    relay_url: '',
    has_relay_token: false,
    server_discoverable: false,
    relay_state: 'unconfigured',
    relay_error: null,
    server_service: null,
    server_transport: null,
    online_peers: [],
    relay_full_peers: [],
    embedded_relay_running: false,
    embedded_relay_url: null,
    embedded_relay_lan_url: null,
    embedded_relay_health: null,
    lan_enabled: false,
    lan_endpoint: null,
    lan_share_endpoint: null,
    lan_peers: [],
    recent_envelopes: [],
    moved_away: false,
    ...overrides,
  };
}

export function message(overrides: Partial<import('../native/types').StoredMessage> = {}): import('../native/types').StoredMessage {
  return {
    id: 'm1',
    peer_id: 'quor_2',
    direction: 'incoming',
    text: 'hello',
    sent_at_ms: 1_000,
    delivery_state: 'delivered',
    transport: 'relay',
    proof: {
      protocol: 'X3DH + Double Ratchet',
      used_x3dh: false,
      ratchet_n: 0,
      ratchet_pn: 0,
      dh_pub_short: '',
      ciphertext_bytes: 0,
      ciphertext_sha256: '',
      wire_preview_b64: '',
    },
    reply_to_msg_id: null,
    reply_preview: null,
    attachment: null,
    edited_at_ms: null,
    expires_at_ms: null,
    is_deleted: false,
    is_starred: false,
    reactions: [],
    ...overrides,
  };
}

/** An entry of this device's own call log, as the native side records it. */
export function ownCallLog(overrides: Partial<import('../native/types').StoredMessage> = {}): import('../native/types').StoredMessage {
  return message({ direction: 'outgoing', transport: 'local', proof: { ...message().proof, protocol: CALL_LOG_PROTOCOL }, ...overrides });
}

export function space(id: string, channels: string[], overrides: Partial<SpaceSummary> = {}): SpaceSummary {
  return {
    space_id: id,
    name: id,
    description: '',
    transport_policy: 'hybrid',
    relay_url: null,
    has_custom_relay_token: false,
    allow_lan_hybrid: true,
    current_epoch: 1,
    confirmation_tag_short: '0011223344556677',
    ahead_epoch_seen: null,
    cannot_catch_up: false,
    held_events_refused: 0,
    my_role: 'owner',
    created_at_ms: 1,
    created_by: 'quor_1',
    unread_total: 0,
    members: [],
    refused_invitations: [],
    channels: channels.map((c) => ({
      channel_id: c,
      space_id: id,
      name: c,
      topic: '',
      write_policy: 'all_members',
      unread_count: 0,
      created_at_ms: 1,
      created_by: 'quor_1',
      last_message_preview: null,
      last_message_at_ms: null,
      disappearing_ttl_secs: 0,
    })),
    ...overrides,
  };
}

export function spaceMessage(overrides: Partial<StoredSpaceMessage>): StoredSpaceMessage {
  return {
    id: 'x',
    space_id: 's1',
    channel_id: 'c1',
    thread_root_id: null,
    sender_peer_id: 'quor_2',
    sender_name: 'Bob',
    sender_role: 'member',
    epoch: 1,
    generation: 0,
    text: 'hi',
    sent_at_ms: 10,
    transport: 'relay',
    reply_count: 0,
    last_reply_at_ms: null,
    proof: {
      protocol: '',
      epoch: 1,
      generation: 0,
      confirmation_tag_short: '',
      sender_sig_short: '',
      ciphertext_bytes: 0,
      ciphertext_sha256: '',
      wire_preview_b64: '',
    },
    attachment: null,
    edited_at_ms: null,
    expires_at_ms: null,
    is_deleted: false,
    is_pinned: false,
    is_starred: false,
    reactions: [],
    delivery_pending: false,
    ...overrides,
  };
}

export function spaceMember(peerId: string, name: string, role: SpaceRole, isSelf = false): SpaceMemberDto {
  return { peer_id: peerId, display_name: name, ik_sign_pub_hex: 'ee', role, joined_epoch: 1, joined_at_ms: 1, is_self: isSelf };
}
