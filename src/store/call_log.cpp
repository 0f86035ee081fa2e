/*
 * Turns a call into a stored message of the peer's conversation and recognises such messages
 * again. Recording builds the text from the marker and compact JSON, derives the proof from that
 * text, and inserts the row. Recognition tests three values that recording sets: the marker, the
 * transport and the proof protocol.
 */
#include "store/call_log.hpp"

#include <string>
#include <tuple>
#include <utility>

#include "common/hex.hpp"
#include "common/json/codec.hpp"
#include "common/uuid.hpp"
#include "crypto/kdf.hpp"
#include "store/message_text.hpp"
#include "store/outgoing_messages.hpp"
#include "store/sealed_json.hpp"

namespace quorvane::store {
namespace {

// The record after the marker; its members are written in alphabetical order.
struct CallLogRecord {
  std::uint64_t duration = 0;
  std::string media;
  std::string outcome;

  static constexpr std::string_view json_name = "CallLogRecord";
  static constexpr auto json_fields() {
    return std::tuple{json::field("duration", &CallLogRecord::duration), json::field("media", &CallLogRecord::media),
                      json::field("outcome", &CallLogRecord::outcome)};
  }
};

// A call's media is not a ratchet payload: the proof says what protected it.
CiphertextProof call_log_proof(std::string_view text) {
  CiphertextProof proof;
  proof.protocol = std::string(kCallLogProtocol);
  proof.used_x3dh = false;
  proof.dh_pub_short = "dtls-srtp";
  proof.ciphertext_bytes = text.size();
  // The whole digest is kept, 64 hex digits, where build_ciphertext_proof cuts its own to 16; it
  // covers the marker as well as the JSON.
  proof.ciphertext_sha256 = hex::encode(crypto::sha256(as_bytes(text)));
  return proof;
}

}  // namespace

bool is_local_call_log(const StoredMessage& message) {
  return message.text.starts_with(kCallLogMarker) && message.transport == kLocalTransport &&
         message.proof.protocol == kCallLogProtocol;
}

StoreResult<StoredMessage> record_local_call_log(ChatVault& vault, std::string_view peer_id,
                                                 std::string_view direction, std::string_view media,
                                                 std::string_view outcome, std::uint64_t duration_secs) {
  // Tested first, so a locked vault fails before an id is drawn or a row is written.
  if (auto material = vault.require_unlocked(); !material) {
    return std::unexpected(std::move(material.error()));
  }
  // The values follow the declaration order of the members; media and outcome are both strings, so
  // swapping them would still compile.
  const CallLogRecord record{duration_secs, media == "video" ? "video" : "audio", std::string(outcome)};
  StoredMessage message;
  message.id = uuid::v4(vault.random());
  message.peer_id = std::string(peer_id);
  message.direction = direction == "incoming" ? MessageDirection::Incoming : MessageDirection::Outgoing;
  message.text = std::string(kCallLogMarker) + json::to_compact(record);
  message.sent_at_ms = vault.clock().now_ms();
  message.delivery_state = DeliveryState::Delivered;
  message.transport = std::string(kLocalTransport);
  // The proof takes its size and digest from the text, so the text must be complete by now.
  message.proof = call_log_proof(message.text);
  if (auto stored = insert_message(vault, message); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return message;
}

}  // namespace quorvane::store
