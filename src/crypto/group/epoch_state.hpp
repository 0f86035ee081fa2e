#pragma once
// The key state of one workspace at one epoch: the shared epoch secret, the
// values derived from it and the member list, one sender chain per member
// seen in this epoch, and the message keys kept for late messages. The store
// seals it as one compact JSON record; every byte of key material is wiped
// when the state (or an entry of its lists) is destroyed.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json/codec.hpp"
#include "common/secret.hpp"
#include "crypto/error.hpp"
#include "crypto/group/model.hpp"
#include "crypto/kdf.hpp"

namespace quorvane::crypto::group {

// Keys kept for skipped generations, across all senders of an epoch.
inline constexpr std::size_t kMaxSkippedGroupKeys = 512;

// One sender's symmetric chain.
struct SenderChainState {
  std::string sender_peer_id;
  std::uint32_t next_generation = 0;  // next message it produces (sender) or expects (receiver)
  Key32 chain_key;

  bool operator==(const SenderChainState&) const = default;

  static constexpr std::string_view json_name = "SenderChainState";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("sender_peer_id", &SenderChainState::sender_peer_id),
                      field("next_generation", &SenderChainState::next_generation),
                      field("chain_key", &SenderChainState::chain_key)};
  }
};

// The message key of a generation a receiver stepped over.
struct SkippedGroupKey {
  std::string sender_peer_id;
  std::uint32_t generation = 0;
  Key32 message_key;

  bool operator==(const SkippedGroupKey&) const = default;

  static constexpr std::string_view json_name = "SkippedGroupKey";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("sender_peer_id", &SkippedGroupKey::sender_peer_id),
                      field("generation", &SkippedGroupKey::generation),
                      field("message_key", &SkippedGroupKey::message_key)};
  }
};

// Both lists release their memory through the zeroing allocator, so spare
// capacity left behind by growth or removal is wiped as well.
using SenderChainList = std::vector<SenderChainState, ZeroingAllocator<SenderChainState>>;
using SkippedKeyList = std::vector<SkippedGroupKey, ZeroingAllocator<SkippedGroupKey>>;

struct GroupEpochState {
  std::string space_id;
  std::uint64_t epoch = 0;
  Key32 epoch_secret;
  Digest32 group_context_hash{};
  Key32 application_secret;
  Digest32 confirmation_tag{};
  SenderChainList sender_chains;  // in creation order, at most one per sender
  SkippedKeyList skipped_keys;    // oldest first, at most kMaxSkippedGroupKeys

  // Builds the state of `epoch` from its secret and the complete member list
  // (any order). Only peer_id, both public keys and the role are hashed. A
  // peer id with a zero byte is refused (see `compute_group_context_hash`);
  // the HKDF primitive does not fail for these lengths.
  static CryptoResult<GroupEpochState> from_epoch_secret(std::string space_id, std::uint64_t epoch,
                                                         const Key32& epoch_secret,
                                                         std::span<const SpaceMemberRecord> members);

  bool operator==(const GroupEpochState&) const = default;

  static constexpr std::string_view json_name = "GroupEpochState";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("space_id", &GroupEpochState::space_id),
                      field("epoch", &GroupEpochState::epoch),
                      field("epoch_secret", &GroupEpochState::epoch_secret),
                      field("group_context_hash", &GroupEpochState::group_context_hash),
                      field("application_secret", &GroupEpochState::application_secret),
                      field("confirmation_tag", &GroupEpochState::confirmation_tag),
                      field("sender_chains", &GroupEpochState::sender_chains),
                      field("skipped_keys", &GroupEpochState::skipped_keys)};
  }
};

// SHA-256 over the workspace, the epoch and the members sorted by peer id
// (stable; a member listed twice is hashed twice). A peer id holding a zero
// byte is refused with `Serialization`, since zero bytes delimit the fields.
CryptoResult<Digest32> compute_group_context_hash(std::string_view space_id, std::uint64_t epoch,
                                                  std::span<const SpaceMemberRecord> members);

// The position of the sender's chain in `state.sender_chains`, appending a
// fresh chain (generation 0) first when the sender has none. Never fails.
CryptoResult<std::size_t> ensure_sender_chain(GroupEpochState& state, std::string_view sender_peer_id);

// Decodes a 32-byte secret from padded standard Base64. Text that is not
// Base64 is InvalidKeyLength{32, 0}; another length n is InvalidKeyLength{32, n}.
CryptoResult<Key32> decode_secret_32(std::string_view text);

}  // namespace quorvane::crypto::group
