#pragma once
// Records the vault hands to the page, with their JSON forms: compact, keys in
// declaration order, every optional key written (null when absent), lists as
// arrays. Only `CiphertextProof` (from the vault's own column) and
// `TransportMode` (from a command argument) are ever read back.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "crypto/safety_number.hpp"
#include "crypto/vault.hpp"
#include "store/store_error.hpp"

namespace quorvane::store {

// ---- enumerations ----

enum class VerificationStatus { Unverified, Verified, KeyChanged };
constexpr std::array<std::string_view, 3> json_enum_names(VerificationStatus) {
  return {"unverified", "verified", "key_changed"};
}

enum class MessageDirection { Outgoing, Incoming };
constexpr std::array<std::string_view, 2> json_enum_names(MessageDirection) { return {"outgoing", "incoming"}; }

enum class DeliveryState { EncryptedLocal, SentViaRelay, SentViaLan, Delivered, Read, Failed };
constexpr std::array<std::string_view, 6> json_enum_names(DeliveryState) {
  return {"encrypted_local", "sent_via_relay", "sent_via_lan", "delivered", "read", "failed"};
}

// What the newest message of a conversation is: this device's own call-log
// entry, or any other message (a peer's text that looks like a call record too).
enum class MessageKind { Text, Call };
constexpr std::array<std::string_view, 2> json_enum_names(MessageKind) { return {"text", "call"}; }

enum class TransportMode { Hybrid, ServerOnly, LanOnly };
constexpr std::array<std::string_view, 3> json_enum_names(TransportMode) {
  return {"hybrid", "server_only", "lan_only"};
}

// The text each value is stored and written as ("sent_via_relay", ...).
template <json::JsonEnum E>
std::string_view to_text(E value) {
  return json::enum_name(value);
}

// Lenient readers of stored texts; none of them fails.
// The exact, case-sensitive name gives its state; any other text gives `EncryptedLocal`.
DeliveryState parse_delivery_state(std::string_view text);
// "verified" and "key_changed" give those values, anything else `Unverified`.
VerificationStatus parse_verification_status(std::string_view text);
// Exactly "outgoing" is outgoing; anything else reads as incoming.
MessageDirection parse_message_direction(std::string_view text);
// Exactly "lan_only" or "server_only" give those modes; anything else `Hybrid`.
TransportMode parse_transport_mode(std::string_view text);

// ---- records ----

// What a direct message looked like on the wire; stored in `proof_json`.
struct CiphertextProof {
  std::string protocol;
  bool used_x3dh = false;
  std::uint32_t ratchet_n = 0;
  std::uint32_t ratchet_pn = 0;
  std::string dh_pub_short;
  std::uint64_t ciphertext_bytes = 0;
  std::string ciphertext_sha256;
  std::string wire_preview_b64;

  bool operator==(const CiphertextProof&) const = default;

  static constexpr std::string_view json_name = "CiphertextProof";
  static constexpr auto json_fields() {
    using P = CiphertextProof;
    return std::tuple{json::field("protocol", &P::protocol),
                      json::field("used_x3dh", &P::used_x3dh),
                      json::field("ratchet_n", &P::ratchet_n),
                      json::field("ratchet_pn", &P::ratchet_pn),
                      json::field("dh_pub_short", &P::dh_pub_short),
                      json::field("ciphertext_bytes", &P::ciphertext_bytes),
                      json::field("ciphertext_sha256", &P::ciphertext_sha256),
                      json::field("wire_preview_b64", &P::wire_preview_b64)};
  }
};

// Reads a `proof_json` column: all eight keys required, nothing but white
// space after the value; a failure is `Serialization` with the reader's text.
StoreResult<CiphertextProof> read_ciphertext_proof(std::string_view text);

struct AttachmentMeta {
  std::string attachment_id;
  std::string filename;
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  std::string sha256_hex;
  // Always none: a record never carries the content, which the page fetches
  // by id when it shows or plays it. The key stays for those who read it.
  std::optional<std::string> preview_data_url;
  std::uint16_t received_chunks = 0;
  std::uint16_t total_chunks = 0;

  bool operator==(const AttachmentMeta&) const = default;

  static constexpr std::string_view json_name = "AttachmentMeta";
  static constexpr auto json_fields() {
    using A = AttachmentMeta;
    return std::tuple{json::field("attachment_id", &A::attachment_id),
                      json::field("filename", &A::filename),
                      json::field("mime_type", &A::mime_type),
                      json::field("size_bytes", &A::size_bytes),
                      json::field("sha256_hex", &A::sha256_hex),
                      json::field("preview_data_url", &A::preview_data_url),
                      json::field("received_chunks", &A::received_chunks),
                      json::field("total_chunks", &A::total_chunks)};
  }
};

// One emoji's reactions on a message.
struct ReactionSummary {
  std::string emoji;
  std::uint64_t count = 0;
  std::vector<std::string> peer_ids;
  bool reacted_by_me = false;

  bool operator==(const ReactionSummary&) const = default;

  static constexpr std::string_view json_name = "ReactionSummary";
  static constexpr auto json_fields() {
    using R = ReactionSummary;
    return std::tuple{json::field("emoji", &R::emoji), json::field("count", &R::count),
                      json::field("peer_ids", &R::peer_ids), json::field("reacted_by_me", &R::reacted_by_me)};
  }
};

// How many chunks of an own chunked file a road confirmed, of how many.
struct UploadProgress {
  std::uint32_t confirmed = 0;
  std::uint32_t total = 0;

  bool operator==(const UploadProgress&) const = default;
};

// One direct message as the page receives it.
struct StoredMessage {
  std::string id;
  std::string peer_id;
  MessageDirection direction = MessageDirection::Outgoing;
  std::string text;
  std::int64_t sent_at_ms = 0;
  DeliveryState delivery_state = DeliveryState::EncryptedLocal;
  std::string transport;
  CiphertextProof proof;
  std::optional<std::string> reply_to_msg_id;
  std::optional<std::string> reply_preview;
  std::optional<AttachmentMeta> attachment;
  std::optional<std::int64_t> edited_at_ms;
  std::optional<std::int64_t> expires_at_ms;
  bool is_deleted = false;
  bool is_starred = false;
  std::vector<ReactionSummary> reactions;

  bool operator==(const StoredMessage&) const = default;

  static constexpr std::string_view json_name = "StoredMessage";
  static constexpr auto json_fields() {
    using M = StoredMessage;
    return std::tuple{json::field("id", &M::id),
                      json::field("peer_id", &M::peer_id),
                      json::field("direction", &M::direction),
                      json::field("text", &M::text),
                      json::field("sent_at_ms", &M::sent_at_ms),
                      json::field("delivery_state", &M::delivery_state),
                      json::field("transport", &M::transport),
                      json::field("proof", &M::proof),
                      json::field("reply_to_msg_id", &M::reply_to_msg_id),
                      json::field("reply_preview", &M::reply_preview),
                      json::field("attachment", &M::attachment),
                      json::field("edited_at_ms", &M::edited_at_ms),
                      json::field("expires_at_ms", &M::expires_at_ms),
                      json::field("is_deleted", &M::is_deleted),
                      json::field("is_starred", &M::is_starred),
                      json::field("reactions", &M::reactions)};
  }
};

// The value tree of a message list for the transcript export: an array of
// message objects whose keys (nested ones too) are kept in byte order.
nlohmann::json messages_to_value_tree(const std::vector<StoredMessage>& messages);

// One contact as the page shows it.
struct ContactRecord {
  std::string peer_id;
  std::string display_name;
  std::string ik_sign_pub_hex;
  std::string ik_dh_pub_hex;
  VerificationStatus verification_status = VerificationStatus::Unverified;
  crypto::SafetyNumber safety_number;
  bool has_active_session = false;
  std::optional<std::string> relay_url;
  std::optional<std::string> lan_endpoint;
  std::uint32_t unread_count = 0;
  std::optional<std::string> last_message_preview;
  std::optional<std::int64_t> last_message_at_ms;
  std::optional<MessageKind> last_message_kind;
  std::int64_t created_at_ms = 0;
  std::uint64_t disappearing_ttl_secs = 0;
  bool is_muted = false;
  bool is_pinned = false;
  bool is_blocked = false;
  bool is_self_notes = false;

  static constexpr std::string_view json_name = "ContactRecord";
  static constexpr auto json_fields() {
    using C = ContactRecord;
    return std::tuple{json::field("peer_id", &C::peer_id),
                      json::field("display_name", &C::display_name),
                      json::field("ik_sign_pub_hex", &C::ik_sign_pub_hex),
                      json::field("ik_dh_pub_hex", &C::ik_dh_pub_hex),
                      json::field("verification_status", &C::verification_status),
                      json::field("safety_number", &C::safety_number),
                      json::field("has_active_session", &C::has_active_session),
                      json::field("relay_url", &C::relay_url),
                      json::field("lan_endpoint", &C::lan_endpoint),
                      json::field("unread_count", &C::unread_count),
                      json::field("last_message_preview", &C::last_message_preview),
                      json::field("last_message_at_ms", &C::last_message_at_ms),
                      json::field("last_message_kind", &C::last_message_kind),
                      json::field("created_at_ms", &C::created_at_ms),
                      json::field("disappearing_ttl_secs", &C::disappearing_ttl_secs),
                      json::field("is_muted", &C::is_muted),
                      json::field("is_pinned", &C::is_pinned),
                      json::field("is_blocked", &C::is_blocked),
                      json::field("is_self_notes", &C::is_self_notes)};
  }
};

// The local profile and its settings.
struct LocalProfileSummary {
  std::string peer_id;
  std::string display_name;
  std::string ik_sign_pub_hex;
  std::string ik_dh_pub_hex;
  bool passphrase_protected = false;
  TransportMode transport_mode = TransportMode::Hybrid;
  std::string relay_url;  // empty when none is set, never null
  bool has_relay_token = false;
  bool server_discoverable = true;
  bool send_read_receipts = true;
  bool lan_enabled = true;
  std::uint16_t embedded_relay_port = 0;
  std::uint64_t remaining_opks = 0;
  std::string invite_uri;

  bool operator==(const LocalProfileSummary&) const = default;

  static constexpr std::string_view json_name = "LocalProfileSummary";
  static constexpr auto json_fields() {
    using L = LocalProfileSummary;
    return std::tuple{json::field("peer_id", &L::peer_id),
                      json::field("display_name", &L::display_name),
                      json::field("ik_sign_pub_hex", &L::ik_sign_pub_hex),
                      json::field("ik_dh_pub_hex", &L::ik_dh_pub_hex),
                      json::field("passphrase_protected", &L::passphrase_protected),
                      json::field("transport_mode", &L::transport_mode),
                      json::field("relay_url", &L::relay_url),
                      json::field("has_relay_token", &L::has_relay_token),
                      json::field("server_discoverable", &L::server_discoverable),
                      json::field("send_read_receipts", &L::send_read_receipts),
                      json::field("lan_enabled", &L::lan_enabled),
                      json::field("embedded_relay_port", &L::embedded_relay_port),
                      json::field("remaining_opks", &L::remaining_opks),
                      json::field("invite_uri", &L::invite_uri)};
  }
};

// Whether a vault exists and is open.
struct VaultStatus {
  bool initialized = false;
  bool unlocked = false;
  bool passphrase_protected = false;
  std::optional<std::string> peer_id;
  std::optional<std::string> display_name;

  bool operator==(const VaultStatus&) const = default;

  static constexpr std::string_view json_name = "VaultStatus";
  static constexpr auto json_fields() {
    using V = VaultStatus;
    return std::tuple{json::field("initialized", &V::initialized), json::field("unlocked", &V::unlocked),
                      json::field("passphrase_protected", &V::passphrase_protected),
                      json::field("peer_id", &V::peer_id), json::field("display_name", &V::display_name)};
  }
};

// The record a backup file consists of; written pretty-printed, nothing checked.
struct EncryptedBackupEnvelope {
  std::string magic;
  std::int64_t created_at_ms = 0;
  crypto::VaultKdfParams kdf;
  std::uint64_t db_size_bytes = 0;
  std::string db_sha256_hex;
  std::string ciphertext_b64;

  static constexpr std::string_view json_name = "EncryptedBackupEnvelope";
  static constexpr auto json_fields() {
    using E = EncryptedBackupEnvelope;
    return std::tuple{json::field("magic", &E::magic),
                      json::field("created_at_ms", &E::created_at_ms),
                      json::field("kdf", &E::kdf),
                      json::field("db_size_bytes", &E::db_size_bytes),
                      json::field("db_sha256_hex", &E::db_sha256_hex),
                      json::field("ciphertext_b64", &E::ciphertext_b64)};
  }
};

// The backup file's text: two-space indentation, no final line break.
std::string write_backup_envelope(const EncryptedBackupEnvelope& envelope);

}  // namespace quorvane::store
