/*
 * Seals and opens channel messages over a GroupEpochState. Sealing takes the sender's next chain
 * key, encrypts the JSON payload under associated data built from the message's place, signs that
 * data with the ciphertext, and only then moves the chain. Opening checks workspace and epoch,
 * then the signature, and then tries a kept key before the chain, so neither key path runs for a
 * message whose signature fails. Both directions must build the associated data from the same
 * fields, or signature and decryption stop matching.
 */
#include "crypto/group/group_message.hpp"

#include <algorithm>
#include <limits>

#include "common/hex.hpp"
#include "crypto/group/signature.hpp"
#include "crypto/kdf.hpp"

namespace quorvane::crypto::group {

namespace {

constexpr std::size_t kConfirmationShortBytes = 8;

// Stays at 4294967295 instead of wrapping to 0, where the chain would start to accept low
// generations again. The chain key steps on regardless, so several messages can carry that last
// generation.
std::uint32_t saturating_next(std::uint32_t generation) {
  return generation == std::numeric_limits<std::uint32_t>::max() ? generation : generation + 1;
}

SecretVector payload_json(const GroupPlaintextPayload& payload) {
  std::string text = json::to_compact(payload);
  SecretVector bytes(text.begin(), text.end());
  // The JSON text is a second copy of the plaintext in an ordinary string, so it is overwritten
  // before that memory is released.
  secure_wipe(text.data(), text.size());
  return bytes;
}

// Key and nonce both come from the message key, so the message carries no nonce. No state is
// touched here; the callers decide from the result whether the key counts as used.
CryptoResult<GroupPlaintextPayload> open_payload(const Key32& message_key, const GroupCiphertext& message,
                                                 const SecretVector& associated_data) {
  auto material = derive_msg_aead_material(message_key);
  if (!material) {
    return std::unexpected(material.error());
  }
  auto plaintext = aead_decrypt(material->key, material->nonce, message.ciphertext, associated_data);
  if (!plaintext) {
    return std::unexpected(plaintext.error());
  }
  const std::string_view text(reinterpret_cast<const char*>(plaintext->data()), plaintext->size());
  auto payload = json::from_text<GroupPlaintextPayload>(text);
  if (!payload) {
    return std::unexpected(CryptoError::Serialization{payload.error().to_string()});
  }
  return std::move(*payload);
}

// The stored-key path: only the used key leaves the list, and only on success.
std::optional<CryptoResult<GroupPlaintextPayload>> open_with_skipped_key(GroupEpochState& state,
                                                                         const GroupCiphertext& message,
                                                                         const SecretVector& associated_data) {
  // One list serves all senders, so a generation number alone would not identify a key.
  const auto kept = std::find_if(state.skipped_keys.begin(), state.skipped_keys.end(), [&](const SkippedGroupKey& k) {
    return k.sender_peer_id == message.sender_peer_id && k.generation == message.generation;
  });
  // An empty result means that no key was kept and the chain should be tried. A result that holds
  // an error ends the attempt.
  if (kept == state.skipped_keys.end()) {
    return std::nullopt;
  }
  auto payload = open_payload(kept->message_key, message, associated_data);
  if (payload) {
    state.skipped_keys.erase(kept);
  }
  return payload;
}

// The chain path, on a copy of the state that replaces it only on success.
CryptoResult<GroupPlaintextPayload> open_with_chain(GroupEpochState& state, const GroupCiphertext& message,
                                                    const SecretVector& associated_data) {
  GroupEpochState copy = state;
  // May add a chain for a sender not seen before, which is why it already runs on the copy: a
  // refused message leaves no new chain behind.
  auto index = ensure_sender_chain(copy, message.sender_peer_id);
  if (!index) {
    return std::unexpected(index.error());
  }
  SenderChainState& chain = copy.sender_chains[*index];
  // Kept keys were searched before this, so an older generation was either opened already or has
  // lost its key. The check also keeps the unsigned subtraction below from wrapping.
  if (message.generation < chain.next_generation) {
    return std::unexpected(CryptoError::DecryptionFailed{});
  }
  // A gap of exactly 256 passes: with the chain at 0, generation 256 is accepted and 257 refused.
  // Testing before the loop bounds the derivation work one message can cause.
  if (message.generation - chain.next_generation > kMaxGroupSkip) {
    return std::unexpected(CryptoError::SkippedMessageLimitExceeded{kMaxGroupSkip});
  }
  // With the chain at 0 and a message of generation 5, keys 0 to 4 are kept and the loop ends with
  // the chain at 5.
  while (chain.next_generation < message.generation) {
    ChainStep step = kdf_ck(chain.chain_key);
    chain.chain_key = step.next_chain_key;
    // Keys are appended, so the front is the oldest one, whichever sender it belongs to.
    if (copy.skipped_keys.size() >= kMaxSkippedGroupKeys) {
      copy.skipped_keys.erase(copy.skipped_keys.begin());
    }
    copy.skipped_keys.push_back(SkippedGroupKey{message.sender_peer_id, chain.next_generation, step.message_key});
    ++chain.next_generation;
  }
  const ChainStep step = kdf_ck(chain.chain_key);
  chain.chain_key = step.next_chain_key;
  chain.next_generation = saturating_next(message.generation);

  auto payload = open_payload(step.message_key, message, associated_data);
  if (payload) {
    state = std::move(copy);
  }
  return payload;
}

}  // namespace

CryptoResult<GroupCiphertext> encrypt_message_full(GroupEpochState& state, const IdentityKeyPair& identity,
                                                   std::string channel_id, std::optional<std::string> thread_root_id,
                                                   std::string msg_id, std::string text,
                                                   std::optional<AttachmentPayload> attachment,
                                                   std::optional<std::int64_t> expires_at_ms,
                                                   std::int64_t sent_at_ms) {
  std::string sender = identity.peer_id();
  auto index = ensure_sender_chain(state, sender);
  if (!index) {
    return std::unexpected(index.error());
  }
  const std::uint32_t generation = state.sender_chains[*index].next_generation;
  // The step is held aside and not written back yet, so the error returns below leave the chain
  // where it was.
  const ChainStep step = kdf_ck(state.sender_chains[*index].chain_key);

  // The thread root is copied, not moved, because the associated data and the returned message
  // still need it.
  const SecretVector plaintext = payload_json(GroupPlaintextPayload{
      std::move(msg_id), std::move(text), sent_at_ms, thread_root_id, std::move(attachment), expires_at_ms});
  auto associated_data =
      build_message_aad(state.space_id, channel_id, state.epoch, generation, sender, thread_root_id);
  if (!associated_data) {
    return std::unexpected(associated_data.error());
  }
  auto material = derive_msg_aead_material(step.message_key);
  if (!material) {
    return std::unexpected(material.error());
  }
  auto ciphertext = aead_encrypt(material->key, material->nonce, plaintext, *associated_data);
  if (!ciphertext) {
    return std::unexpected(ciphertext.error());
  }
  std::string signature_b64 = sign_base64(identity, message_signed_text(*associated_data, *ciphertext));

  // Nothing after this point returns an error, so a generation is used up only by a message that
  // was really sealed.
  SenderChainState& chain = state.sender_chains[*index];
  chain.chain_key = step.next_chain_key;
  chain.next_generation = saturating_next(generation);

  return GroupCiphertext{state.space_id,
                         std::move(channel_id),
                         state.epoch,
                         generation,
                         std::move(sender),
                         std::move(thread_root_id),
                         std::move(*ciphertext),
                         std::move(signature_b64),
                         hex::encode(std::span(state.confirmation_tag).first<kConfirmationShortBytes>())};
}

CryptoResult<void> verify_message_signature(const GroupCiphertext& message, const PublicKey32& sender_ik_sign_pub) {
  auto associated_data = build_message_aad(message.space_id, message.channel_id, message.epoch, message.generation,
                                           message.sender_peer_id, message.thread_root_id);
  if (!associated_data) {
    return std::unexpected(associated_data.error());
  }
  auto signature = decode_signature(message.signature_b64);
  if (!signature) {
    return std::unexpected(signature.error());
  }
  return verify_ed25519(sender_ik_sign_pub, message_signed_text(*associated_data, message.ciphertext), *signature);
}

CryptoResult<GroupPlaintextPayload> decrypt_message(GroupEpochState& state, const GroupCiphertext& message,
                                                    const PublicKey32& sender_ik_sign_pub) {
  // One error covers both mismatches, so a foreign workspace in the same epoch reports two equal
  // epoch numbers.
  if (message.space_id != state.space_id || message.epoch != state.epoch) {
    return std::unexpected(CryptoError::EpochMismatch{state.epoch, message.epoch});
  }
  if (auto ok = verify_message_signature(message, sender_ik_sign_pub); !ok) {
    return std::unexpected(ok.error());
  }
  auto associated_data = build_message_aad(message.space_id, message.channel_id, message.epoch, message.generation,
                                           message.sender_peer_id, message.thread_root_id);
  if (!associated_data) {
    return std::unexpected(associated_data.error());
  }
  // A kept key must be tried first, because the chain path refuses generations it has passed. If
  // decryption with it fails, that error is final and the chain is not consulted.
  if (auto kept = open_with_skipped_key(state, message, *associated_data)) {
    return std::move(*kept);
  }
  return open_with_chain(state, message, *associated_data);
}

}  // namespace quorvane::crypto::group
