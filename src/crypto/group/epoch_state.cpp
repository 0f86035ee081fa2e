/*
 * Derives the keys of one group epoch. The space id, epoch and member list are hashed into a
 * context, which then salts HKDF: the epoch secret gives the application secret and confirmation
 * tag, and the application secret gives one chain key per sender on first use. Members must agree
 * on all these inputs to reach the same keys.
 */
#include "crypto/group/epoch_state.hpp"

#include <algorithm>
#include <functional>

#include "common/base64.hpp"
#include "crypto/group/byte_layout.hpp"

namespace quorvane::crypto::group {

namespace {

// These labels enter the hashed or derived bytes, so changing one changes the results for
// everybody using it.
constexpr std::string_view kGroupContextLabel = "Quorvane_MLS_GroupContext_v1";
constexpr std::string_view kApplicationInfo = "Quorvane_MLS_App_v1";
constexpr std::string_view kConfirmationInfo = "Quorvane_MLS_Confirm_v1";
constexpr std::string_view kSenderInfo = "Quorvane_MLS_Sender_v1";

}  // namespace

CryptoResult<Digest32> compute_group_context_hash(std::string_view space_id, std::uint64_t epoch,
                                                  std::span<const SpaceMemberRecord> members) {
  // Sorting references leaves the caller's list in its own order, and makes the hash independent
  // of that order when peer ids are distinct.
  std::vector<std::reference_wrapper<const SpaceMemberRecord>> sorted(members.begin(), members.end());
  // std::string compares bytes as unsigned chars, so this is the UTF-8 byte order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const SpaceMemberRecord& a, const SpaceMemberRecord& b) { return a.peer_id < b.peer_id; });
  ByteLayout input(kGroupContextLabel);
  input.raw(space_id).big_endian(epoch);
  for (const SpaceMemberRecord& member : sorted) {
    // A zero byte inside a peer id would let one record hash like two.
    input.delimited("peer_id", member.peer_id).zero().bytes(member.ik_sign_pub).bytes(member.ik_dh_pub);
    input.raw(name_of(member.role)).zero();
  }
  // A peer id refused in the loop surfaces only here, because the layout keeps the first failure
  // until finish.
  auto bytes = input.finish();
  if (!bytes) {
    return std::unexpected(std::move(bytes.error()));
  }
  return sha256(*bytes);
}

CryptoResult<GroupEpochState> GroupEpochState::from_epoch_secret(std::string space_id, std::uint64_t epoch,
                                                                 const Key32& epoch_secret,
                                                                 std::span<const SpaceMemberRecord> members) {
  // This must come first, since the hash is the salt of both derivations below.
  auto context_hash = compute_group_context_hash(space_id, epoch, members);
  if (!context_hash) {
    return std::unexpected(std::move(context_hash.error()));
  }
  GroupEpochState state;
  state.group_context_hash = *context_hash;
  // HKDF with one salt and key material expands one PRK, once per info label.
  if (auto ok = hkdf_sha256(state.group_context_hash, epoch_secret.span(), bytes_of(kApplicationInfo),
                            state.application_secret.span());
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = hkdf_sha256(state.group_context_hash, epoch_secret.span(), bytes_of(kConfirmationInfo),
                            state.confirmation_tag);
      !ok) {
    return std::unexpected(ok.error());
  }
  state.space_id = std::move(space_id);
  state.epoch = epoch;
  state.epoch_secret = epoch_secret;
  return state;
}

// Returns an index, which stays valid when a later push_back moves the chains. An existing chain
// is left as it is, so a repeated call does not restart it.
CryptoResult<std::size_t> ensure_sender_chain(GroupEpochState& state, std::string_view sender_peer_id) {
  const auto found =
      std::find_if(state.sender_chains.begin(), state.sender_chains.end(),
                   [&](const SenderChainState& chain) { return chain.sender_peer_id == sender_peer_id; });
  if (found != state.sender_chains.end()) {
    return static_cast<std::size_t>(found - state.sender_chains.begin());
  }
  // The peer id ends the info text, so each sender gets a different chain key from the shared
  // application secret.
  std::string info(kSenderInfo);
  info += sender_peer_id;
  SenderChainState chain{std::string(sender_peer_id), 0, Key32{}};
  if (auto ok = hkdf_sha256(state.group_context_hash, state.application_secret.span(), bytes_of(info),
                            chain.chain_key.span());
      !ok) {
    return std::unexpected(ok.error());
  }
  // The chain is added only after its key was derived, so a failure leaves the state unchanged.
  state.sender_chains.push_back(std::move(chain));
  return state.sender_chains.size() - 1;
}

// Undecodable text is reported as length 0, while a decoded value of 31 bytes is reported as 31.
CryptoResult<Key32> decode_secret_32(std::string_view text) {
  auto decoded = base64::decode(text);
  if (!decoded) {
    return std::unexpected(CryptoError::InvalidKeyLength{32, 0});
  }
  const std::size_t length = decoded->size();
  if (length != 32) {
    secure_wipe(decoded->data(), decoded->size());
    return std::unexpected(CryptoError::InvalidKeyLength{32, length});
  }
  // The key is built before the wipe because the span points into the decoded buffer.
  Key32 secret(std::span<const std::uint8_t, 32>(decoded->data(), 32));
  secure_wipe(decoded->data(), decoded->size());
  return secret;
}

}  // namespace quorvane::crypto::group
