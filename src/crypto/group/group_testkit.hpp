#pragma once
// Helpers shared by the group protocol's tests.

#include <string>
#include <string_view>

#include "common/json/codec.hpp"
#include "common/json/content_source.hpp"
#include "common/json/text_source.hpp"
#include "common/uuid.hpp"
#include "crypto/group/epoch_state.hpp"
#include "crypto/group/group_message.hpp"
#include "crypto/group/model.hpp"
#include "crypto/identity.hpp"
#include "crypto/test_random.hpp"

namespace quorvane::crypto::group::testkit {

// Reads T the way the wire-event reader does: from a value buffered out of
// the text first (no positions in errors).
template <class T, class C = json::Codec<T>>
json::ReadResult<T> read_buffered(std::string_view text) {
  json::TextSource text_source(text);
  auto content = text_source.buffer();
  if (!content) {
    return std::unexpected(content.error());
  }
  json::ContentSource src(*content, json::Origin::Buffered);
  return C::read(src);
}

// The error text of a read, or "ok".
template <class T>
std::string error_of(const json::ReadResult<T>& result) {
  return result ? std::string("ok") : result.error().to_string();
}

// A repeatable identity; different seeds give different identities.
inline IdentityKeyPair identity(std::uint8_t seed) {
  testing::CountingRandom random(seed);
  return IdentityKeyPair::generate(random);
}

// The member record of an identity, as a workspace would list it.
inline SpaceMemberRecord member_of(const IdentityKeyPair& id, SpaceRole role, std::uint64_t joined_epoch = 1) {
  return SpaceMemberRecord{id.peer_id(), "member", id.ik_sign_pub(), id.ik_dh_pub(), role, joined_epoch, 1000};
}

// A post that `author` signs for epoch `epoch` of the workspace `space_id`,
// under a key of the author's own making: what anybody who knows a
// workspace's id can send to its members.
inline GroupCiphertext forged_post(const IdentityKeyPair& author, const std::string& space_id,
                                   const std::string& channel_id, std::uint64_t epoch) {
  const SpaceMemberRecord self[] = {member_of(author, SpaceRole::Owner)};
  auto state = GroupEpochState::from_epoch_secret(space_id, epoch, Key32{}, self).value();
  return encrypt_message_full(state, author, channel_id, std::nullopt, uuid::v4(), "claims an epoch", std::nullopt,
                              std::nullopt, 1000)
      .value();
}

// Bytes spelled out one by one, for golden layouts.
inline std::string raw(std::initializer_list<int> bytes) {
  std::string out;
  for (const int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// A byte buffer as a string, for comparing with golden layouts.
template <class Bytes>
std::string as_string(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

inline PublicKey32 key_filled(std::uint8_t byte) {
  PublicKey32 key{};
  key.fill(byte);
  return key;
}

inline SpaceMemberRecord sample_member(std::string peer_id, SpaceRole role = SpaceRole::Member) {
  return SpaceMemberRecord{std::move(peer_id), "Ada", key_filled(1), key_filled(2), role, 3, 1700000000000};
}

inline SpaceChannelMeta sample_channel() {
  return SpaceChannelMeta{"ch_0123456789ab", "general", "Talk", ChannelWritePolicy::AllMembers, 1700000000001,
                          "quor_aaaaaaaaaaaaaaaaaaaaaaaa"};
}

inline SpaceMetadata sample_metadata() {
  return SpaceMetadata{"spc_0123456789abcdef", "Team", "Our team", SpaceTransportPolicy::Hybrid, std::nullopt,
                       true, 4, 1700000000002, "quor_aaaaaaaaaaaaaaaaaaaaaaaa"};
}

}  // namespace quorvane::crypto::group::testkit
