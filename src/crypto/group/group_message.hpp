#pragma once
// Channel messages: sealed once for the whole workspace with the next key of
// the sender's chain, signed with the sender's identity, and opened by each
// receiver, who steps the sender's chain forward as far as needed and keeps
// the keys it passes for messages that arrive late.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json/codec.hpp"
#include "crypto/attachment.hpp"
#include "crypto/error.hpp"
#include "crypto/group/epoch_state.hpp"
#include "crypto/group/group_ciphertext.hpp"
#include "crypto/identity.hpp"

namespace quorvane::crypto::group {

// How far one message may move a receiver's chain for one sender.
inline constexpr std::uint32_t kMaxGroupSkip = 256;

// The plaintext of one channel message.
struct GroupPlaintextPayload {
  std::string msg_id;
  std::string text;
  std::int64_t sent_at_ms = 0;
  std::optional<std::string> thread_root_id;
  std::optional<AttachmentPayload> attachment;
  std::optional<std::int64_t> expires_at_ms;

  bool operator==(const GroupPlaintextPayload&) const = default;

  static constexpr std::string_view json_name = "GroupPlaintextPayload";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("msg_id", &GroupPlaintextPayload::msg_id),
                      field("text", &GroupPlaintextPayload::text),
                      field("sent_at_ms", &GroupPlaintextPayload::sent_at_ms),
                      field("thread_root_id", &GroupPlaintextPayload::thread_root_id),
                      field("attachment", &GroupPlaintextPayload::attachment),
                      field("expires_at_ms", &GroupPlaintextPayload::expires_at_ms)};
  }
};

// Seals a message from the identity (the sender) in `state`'s workspace and
// epoch. Advances the sender's chain on success; on failure the chain may
// have been created (at generation 0) but is not advanced.
CryptoResult<GroupCiphertext> encrypt_message_full(GroupEpochState& state, const IdentityKeyPair& identity,
                                                   std::string channel_id, std::optional<std::string> thread_root_id,
                                                   std::string msg_id, std::string text,
                                                   std::optional<AttachmentPayload> attachment,
                                                   std::optional<std::int64_t> expires_at_ms,
                                                   std::int64_t sent_at_ms);

// Whether the message's signature verifies under `sender_ik_sign_pub`: the
// sender vouches for its workspace, channel, epoch, position and ciphertext.
// Needs no epoch state.
CryptoResult<void> verify_message_signature(const GroupCiphertext& message, const PublicKey32& sender_ik_sign_pub);

// Opens a message of `state`'s workspace and epoch, signed under
// `sender_ik_sign_pub` (the caller's stored key of `message.sender_peer_id`).
// Works on a copy: on any failure `state` is left exactly as it was.
CryptoResult<GroupPlaintextPayload> decrypt_message(GroupEpochState& state, const GroupCiphertext& message,
                                                    const PublicKey32& sender_ik_sign_pub);

}  // namespace quorvane::crypto::group
