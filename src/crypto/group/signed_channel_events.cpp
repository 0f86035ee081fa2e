/*
 * Builds, signs and verifies the signed events of a workspace: reactions, edits, deletions, file
 * chunks and huddle signals. Each build_and_sign fills a record with the signer's own peer id and
 * hands it to sign_record, which calls signing_bytes and stores the signature. verify goes through
 * verify_record, which calls the same signing_bytes on the received fields, so both sides depend
 * on one layout. Changing a label, a field's order or a separator makes existing signatures fail.
 */
#include "crypto/group/signed_channel_events.hpp"

#include "common/base64.hpp"
#include "crypto/group/byte_layout.hpp"
#include "crypto/group/signature.hpp"
#include "crypto/kdf.hpp"

namespace quorvane::crypto::group {

namespace {
// Each kind of event starts its signed bytes with its own label, so a signature made for one kind
// does not verify as another. The huddle label is spelled in a different style; the spelling is
// part of the signed bytes and must stay as it is.
constexpr std::string_view kReactionLabel = "quorvane:mls:react:v1:";
constexpr std::string_view kEditLabel = "quorvane:mls:edit:v1:";
constexpr std::string_view kDeleteLabel = "quorvane:mls:delete:v1:";
constexpr std::string_view kChunkLabel = "quorvane:mls:chunk:v1:";
constexpr std::string_view kHuddleLabel = "Quorvane-Space-Huddle-v1";

// An absent optional text contributes no bytes, exactly like an empty one.
std::string_view or_empty(const std::optional<std::string>& text) {
  // The view borrows the characters of the optional, so the argument has to outlive its use; here
  // it is a field of the record being laid out.
  return text ? std::string_view(*text) : std::string_view();
}
}  // namespace

// ---- reaction ----

CryptoResult<SignedSpaceReaction> SignedSpaceReaction::build_and_sign(const IdentityKeyPair& identity,
                                                                      std::string space_id, std::string channel_id,
                                                                      std::string target_msg_id, std::string emoji,
                                                                      bool active, std::int64_t timestamp_ms) {
  // The actor comes from the identity and is not a parameter, so a record built here always names
  // its signer. The values follow the order of the struct's fields, and the final empty text is
  // the signature that sign_record fills in.
  return sign_record(identity, SignedSpaceReaction{std::move(space_id), std::move(channel_id),
                                                   std::move(target_msg_id), identity.peer_id(), std::move(emoji),
                                                   active, timestamp_ms, ""});
}

CryptoResult<SecretVector> SignedSpaceReaction::signing_bytes() const {
  // The separators keep neighbouring texts apart: without them, "ab" then "c" and "a" then "bc"
  // would give the same bytes. The emoji is followed directly by the flag, with no separator, and
  // peers must lay it out the same way.
  return ByteLayout(kReactionLabel)
      .delimited("space_id", space_id)
      .zero()
      .delimited("channel_id", channel_id)
      .zero()
      .delimited("target_msg_id", target_msg_id)
      .zero()
      .delimited("actor_peer_id", actor_peer_id)
      .zero()
      .delimited("emoji", emoji)
      .flag(active)
      .big_endian(timestamp_ms)
      .finish();
}

// Success shows that the holder of signer_key signed these fields. The key is not compared with
// actor_peer_id, so the caller must pass the key that belongs to that actor.
CryptoResult<void> SignedSpaceReaction::verify(const PublicKey32& signer_key) const {
  return verify_record(*this, signer_key);
}

// ---- edit ----

CryptoResult<SignedSpaceMessageEdit> SignedSpaceMessageEdit::build_and_sign(const IdentityKeyPair& identity,
                                                                            std::string space_id,
                                                                            std::string channel_id,
                                                                            std::string target_msg_id,
                                                                            std::string new_text,
                                                                            std::int64_t timestamp_ms) {
  return sign_record(identity, SignedSpaceMessageEdit{std::move(space_id), std::move(channel_id),
                                                      std::move(target_msg_id), identity.peer_id(),
                                                      std::move(new_text), timestamp_ms, ""});
}

CryptoResult<SecretVector> SignedSpaceMessageEdit::signing_bytes() const {
  // Unlike the emoji of a reaction, the new text is followed by a separator before the time.
  return ByteLayout(kEditLabel)
      .delimited("space_id", space_id)
      .zero()
      .delimited("channel_id", channel_id)
      .zero()
      .delimited("target_msg_id", target_msg_id)
      .zero()
      .delimited("actor_peer_id", actor_peer_id)
      .zero()
      .delimited("new_text", new_text)
      .zero()
      .big_endian(timestamp_ms)
      .finish();
}

// Checks the signature only; whether the actor may edit the target message is for the caller to
// decide.
CryptoResult<void> SignedSpaceMessageEdit::verify(const PublicKey32& signer_key) const {
  return verify_record(*this, signer_key);
}

// ---- deletion ----

CryptoResult<SignedSpaceMessageDelete> SignedSpaceMessageDelete::build_and_sign(const IdentityKeyPair& identity,
                                                                                std::string space_id,
                                                                                std::string channel_id,
                                                                                std::string target_msg_id,
                                                                                std::int64_t timestamp_ms) {
  return sign_record(identity, SignedSpaceMessageDelete{std::move(space_id), std::move(channel_id),
                                                        std::move(target_msg_id), identity.peer_id(), timestamp_ms,
                                                        ""});
}

CryptoResult<SecretVector> SignedSpaceMessageDelete::signing_bytes() const {
  // The four ids are laid out exactly as in an edit, so the label is what sets the two kinds apart
  // from the first bytes on.
  return ByteLayout(kDeleteLabel)
      .delimited("space_id", space_id)
      .zero()
      .delimited("channel_id", channel_id)
      .zero()
      .delimited("target_msg_id", target_msg_id)
      .zero()
      .delimited("actor_peer_id", actor_peer_id)
      .zero()
      .big_endian(timestamp_ms)
      .finish();
}

CryptoResult<void> SignedSpaceMessageDelete::verify(const PublicKey32& signer_key) const {
  return verify_record(*this, signer_key);
}

// ---- file chunk ----

CryptoResult<SignedSpaceFileChunk> SignedSpaceFileChunk::build_and_sign(const IdentityKeyPair& identity,
                                                                        std::string space_id,
                                                                        std::string attachment_id,
                                                                        std::uint16_t chunk_index,
                                                                        std::uint16_t total_chunks,
                                                                        std::span<const std::uint8_t> chunk,
                                                                        std::int64_t timestamp_ms) {
  // The chunk is encoded before signing because the signing input is computed from the stored
  // text. Index and total are stored as given, without being compared.
  return sign_record(identity,
                     SignedSpaceFileChunk{std::move(space_id), std::move(attachment_id), chunk_index, total_chunks,
                                          base64::encode(chunk), identity.peer_id(), timestamp_ms, ""});
}

// Index and total are signed along with the data, so a chunk cannot be moved to another position
// without failing verification. Being numbers, they need no separator. The digest stands in for
// the data, so the signing input does not grow with the chunk.
CryptoResult<SecretVector> SignedSpaceFileChunk::signing_bytes() const {
  // The digest covers the Base64 text as carried, not the decoded chunk.
  return ByteLayout(kChunkLabel)
      .delimited("space_id", space_id)
      .zero()
      .delimited("attachment_id", attachment_id)
      .zero()
      .big_endian(chunk_index)
      .big_endian(total_chunks)
      .delimited("actor_peer_id", actor_peer_id)
      .zero()
      .big_endian(timestamp_ms)
      .bytes(sha256(bytes_of(data_b64)))
      .finish();
}

// The data text is hashed but not decoded here, so success does not tell whether it is valid
// Base64; the reader of the chunk still has to handle a failed decode.
CryptoResult<void> SignedSpaceFileChunk::verify(const PublicKey32& signer_key) const {
  return verify_record(*this, signer_key);
}

// ---- huddle signal ----

CryptoResult<SignedSpaceHuddleSignal> SignedSpaceHuddleSignal::build_and_sign(
    const IdentityKeyPair& identity, std::string space_id, std::string channel_id,
    std::optional<std::string> target_peer_id, HuddleSignalKind kind, bool muted, std::optional<std::string> sdp,
    std::optional<std::string> candidate_json, std::int64_t timestamp_ms) {
  // Which optional texts a kind needs is not decided here: every combination is passed on for
  // signing as given.
  return sign_record(identity, SignedSpaceHuddleSignal{std::move(space_id), std::move(channel_id), identity.peer_id(),
                                                       std::move(target_peer_id), kind, muted, std::move(sdp),
                                                       std::move(candidate_json), timestamp_ms, ""});
}

CryptoResult<SecretVector> SignedSpaceHuddleSignal::signing_bytes() const {
  // The kind enters as its JSON text, quotes included, so Join contributes "join" as six bytes.
  // Renaming an entry in json_enum_names would therefore break signatures as well as the JSON. An
  // absent text still keeps its place, because its separator, or for the last one the time,
  // follows regardless.
  return ByteLayout(kHuddleLabel)
      .delimited("space_id", space_id)
      .zero()
      .delimited("channel_id", channel_id)
      .zero()
      .delimited("actor_peer_id", actor_peer_id)
      .zero()
      .delimited("target_peer_id", or_empty(target_peer_id))
      .zero()
      .raw(json::to_compact(kind))
      .flag(muted)
      .delimited("sdp", or_empty(sdp))
      .zero()
      .delimited("candidate_json", or_empty(candidate_json))
      .big_endian(timestamp_ms)
      .finish();
}

CryptoResult<void> SignedSpaceHuddleSignal::verify(const PublicKey32& signer_key) const {
  return verify_record(*this, signer_key);
}

}  // namespace quorvane::crypto::group
