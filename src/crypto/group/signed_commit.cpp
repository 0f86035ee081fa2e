/*
 * Builds, signs and checks the commit and welcome events. Building fills a record with the
 * identity's own peer id and an empty signature, then gives it to sign_record; checking gives the
 * record to verify_record. signing_bytes() fixes the label, the field order and the separators
 * that a signature covers, so a change there makes earlier signatures fail.
 */
#include "crypto/group/signed_commit.hpp"

#include "common/base64.hpp"
#include "crypto/group/byte_layout.hpp"
#include "crypto/group/epoch_state.hpp"
#include "crypto/group/signature.hpp"

namespace quorvane::crypto::group {

namespace {
// The two labels differ, so the bytes of a commit can never equal those of a welcome and a
// signature cannot pass from one kind to the other.
constexpr std::string_view kCommitLabel = "quorvane:mls:commit:v1:";
constexpr std::string_view kWelcomeLabel = "quorvane:mls:welcome:v1:";
}  // namespace

CryptoResult<SignedSpaceCommit> SignedSpaceCommit::build_and_sign(const IdentityKeyPair& identity,
                                                                  std::string commit_id, std::string space_id,
                                                                  std::uint64_t base_epoch, std::int64_t timestamp_ms,
                                                                  SpaceControlAction action) {
  return sign_record(identity, SignedSpaceCommit{std::move(commit_id), std::move(space_id), base_epoch,
                                                 identity.peer_id(), timestamp_ms, std::move(action), ""});
}

CryptoResult<SecretVector> SignedSpaceCommit::signing_bytes() const {
  // The writer of well-formed values cannot fail, so there is no writer error to pass on.
  std::string action_json = to_compact_json(action);
  // delimited() refuses a zero byte in the text but writes no separator; the zero() after it does.
  // The integers take a fixed eight bytes and the JSON comes last, so neither needs one.
  auto input = ByteLayout(kCommitLabel)
                   .delimited("commit_id", commit_id)
                   .zero()
                   .delimited("space_id", space_id)
                   .zero()
                   .big_endian(base_epoch)
                   .delimited("actor_peer_id", actor_peer_id)
                   .zero()
                   .big_endian(timestamp_ms)
                   .raw(action_json)
                   .finish();
  // The action may carry the next epoch's secret.
  secure_wipe(action_json.data(), action_json.size());
  // A refused text leaves its error in `input` rather than returning early, so the JSON is wiped
  // on that path too.
  return input;
}

CryptoResult<void> SignedSpaceCommit::verify(const PublicKey32& signer_key) const {
  return verify_record(*this, signer_key);
}

CryptoResult<SpaceWelcomeBundle> SpaceWelcomeBundle::build_and_sign(const IdentityKeyPair& identity,
                                                                    SpaceMetadata metadata,
                                                                    std::vector<SpaceChannelMeta> channels,
                                                                    std::vector<SpaceMemberRecord> members,
                                                                    const Key32& epoch_secret,
                                                                    std::int64_t created_at_ms) {
  // The 32 secret bytes become 44 Base64 characters, and that text, not the raw key, is what gets
  // signed.
  return sign_record(identity, SpaceWelcomeBundle{std::move(metadata), std::move(channels), std::move(members),
                                                  SecretText(base64::encode(epoch_secret.span())),
                                                  identity.peer_id(), created_at_ms, ""});
}

CryptoResult<SecretVector> SpaceWelcomeBundle::signing_bytes() const {
  // The lists go in as raw JSON, where a zero byte would be escaped, so the separators stay
  // unambiguous. An empty list still adds "[]" and its zero byte.
  return ByteLayout(kWelcomeLabel)
      .delimited("inviter_peer_id", inviter_peer_id)
      .zero()
      .big_endian(created_at_ms)
      .raw(json::to_compact(metadata))
      .zero()
      .raw(json::to_compact(channels))
      .zero()
      .raw(json::to_compact(members))
      .zero()
      .delimited("epoch_secret_b64", epoch_secret_b64.view())
      .finish();
}

CryptoResult<void> SpaceWelcomeBundle::verify(const PublicKey32& signer_key) const {
  return verify_record(*this, signer_key);
}

CryptoResult<Key32> SpaceWelcomeBundle::decode_epoch_secret() const {
  return decode_secret_32(epoch_secret_b64.view());
}

}  // namespace quorvane::crypto::group
