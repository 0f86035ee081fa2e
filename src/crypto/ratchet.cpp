/*
 * Derives a new key for each message of a two-party session and encrypts or decrypts with it. Two
 * chains, cks for sending and ckr for receiving, advance one step per message; when a header
 * brings a new peer public key, ratchet_step mixes new Diffie-Hellman results into the root key rk
 * and replaces both chains. Keys passed over on the way wait in skipped_keys for messages that
 * arrive late. A session from init_receiver cannot encrypt until it has decrypted a message.
 */
#include "crypto/ratchet.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace quorvane::crypto {
namespace {

constexpr std::uint32_t kCounterMax = std::numeric_limits<std::uint32_t>::max();

// Counters stop at their maximum instead of wrapping.
std::uint32_t next_counter(std::uint32_t value) { return value == kCounterMax ? value : value + 1; }

void append_be32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// The session's associated data, then the header: dh_pub, pn and n big-endian.
std::vector<std::uint8_t> message_associated_data(std::span<const std::uint8_t> session_ad,
                                                  const RatchetHeader& header) {
  std::vector<std::uint8_t> out;
  // The 8 covers the two four-byte counters. Sender and receiver must build identical bytes, or
  // authentication fails.
  out.reserve(session_ad.size() + kKeyBytes + 8);
  out.insert(out.end(), session_ad.begin(), session_ad.end());
  out.insert(out.end(), header.dh_pub.begin(), header.dh_pub.end());
  append_be32(out, header.pn);
  append_be32(out, header.n);
  return out;
}

CryptoResult<SecretVector> open_with(const Key32& message_key, const EncryptedPayload& payload,
                                     std::span<const std::uint8_t> associated_data) {
  auto material = derive_msg_aead_material(message_key);
  if (!material) {
    return std::unexpected(material.error());
  }
  return aead_decrypt(material->key, material->nonce, payload.ciphertext, associated_data);
}

Key32 fresh_secret(RandomSource& random) {
  Key32 secret;
  random.fill(secret.span());
  return secret;
}

}  // namespace

// Takes the first sending step at once: a fresh key pair is agreed with the peer's signed pre-key,
// and shared_secret serves as the first root key. The receiving chain stays unset until a reply
// brings a new key from the peer.
CryptoResult<RatchetSession> RatchetSession::init_sender(std::string session_id, const Key32& shared_secret,
                                                         const PublicKey32& peer_signed_prekey_pub,
                                                         std::span<const std::uint8_t> associated_data,
                                                         X3dhInitHeader x3dh_header, RandomSource& random) {
  RatchetSession session;
  session.dhs_secret = fresh_secret(random);
  session.dhs_pub = x25519_public_key(session.dhs_secret);
  auto dh = x25519_agree(session.dhs_secret, peer_signed_prekey_pub);
  if (!dh) {
    return std::unexpected(dh.error());
  }
  auto root = kdf_rk(shared_secret, *dh);
  if (!root) {
    return std::unexpected(root.error());
  }
  session.session_id = std::move(session_id);
  session.associated_data.assign(associated_data.begin(), associated_data.end());
  session.pending_x3dh_init = std::move(x3dh_header);
  session.dhr_pub = peer_signed_prekey_pub;
  session.rk = root->root_key;
  session.cks = root->chain_key;
  return session;
}

RatchetSession RatchetSession::init_receiver(std::string session_id, const Key32& shared_secret,
                                             const SignedPreKeyPair& signed_prekey,
                                             std::span<const std::uint8_t> associated_data) {
  RatchetSession session;
  session.session_id = std::move(session_id);
  session.associated_data.assign(associated_data.begin(), associated_data.end());
  // The signed pre-key pair acts as the first ratchet pair, so the agreement in ratchet_step gives
  // the same result init_sender computed from the public half.
  session.dhs_secret = signed_prekey.secret;
  session.dhs_pub = signed_prekey.public_key;
  session.rk = shared_secret;
  return session;
}

CryptoResult<EncryptedPayload> RatchetSession::encrypt(std::span<const std::uint8_t> plaintext) {
  if (!cks) {
    return std::unexpected(CryptoError::DecryptionFailed{});
  }
  const ChainStep step = kdf_ck(*cks);
  // The chain moves on before encryption, so a failure further down has still used up this key.
  cks = step.next_chain_key;
  EncryptedPayload payload;
  payload.header = RatchetHeader{dhs_pub, pn, ns};
  ns = next_counter(ns);

  auto material = derive_msg_aead_material(step.message_key);
  if (!material) {
    return std::unexpected(material.error());
  }
  auto ciphertext =
      aead_encrypt(material->key, material->nonce, plaintext, message_associated_data(associated_data, payload.header));
  if (!ciphertext) {
    return std::unexpected(ciphertext.error());
  }
  payload.x3dh_init = pending_x3dh_init;
  payload.ciphertext = std::move(*ciphertext);
  return payload;
}

CryptoResult<SecretVector> RatchetSession::decrypt(const EncryptedPayload& payload, RandomSource& random) {
  // Chains move, key pairs change and stored keys are dropped before the ciphertext is
  // authenticated. Working on a copy means a forged or damaged message leaves this session as it
  // was.
  RatchetSession working = *this;
  auto plaintext = working.decrypt_in_place(payload, random);
  if (plaintext) {
    // The peer has answered, so the X3DH header need not travel any more.
    working.pending_x3dh_init.reset();
    *this = std::move(working);
  }
  return plaintext;
}

CryptoResult<SecretVector> RatchetSession::decrypt_in_place(const EncryptedPayload& payload, RandomSource& random) {
  if (payload.version != EncryptedPayload::kVersion) {
    return std::unexpected(CryptoError::DecryptionFailed{});
  }
  const RatchetHeader& header = payload.header;
  const auto associated = message_associated_data(associated_data, header);

  // Stored keys come first: a late message has a number below nr or an older dh_pub, which the
  // checks below would refuse or mistake for a new ratchet key.
  auto stored = std::find_if(skipped_keys.begin(), skipped_keys.end(), [&](const SkippedKeyEntry& entry) {
    return entry.n == header.n && entry.dh_pub == header.dh_pub;
  });
  if (stored != skipped_keys.end()) {
    const Key32 message_key = stored->mk;
    // The key is copied out first because erase invalidates the iterator.
    skipped_keys.erase(stored);
    return open_with(message_key, payload, associated);
  }

  if (dhr_pub && *dhr_pub == header.dh_pub) {
    if (header.n < nr) {
      return std::unexpected(CryptoError::DecryptionFailed{});
    }
  } else if (auto stepped = ratchet_step(header, random); !stepped) {
    return std::unexpected(stepped.error());
  }

  if (auto skipped = skip_message_keys(header.n); !skipped) {
    return std::unexpected(skipped.error());
  }
  // A session from init_sender gets here without a receiving chain if a header bears the peer's
  // signed pre-key: that equals dhr_pub, so no step was taken.
  if (!ckr) {
    return std::unexpected(CryptoError::DecryptionFailed{});
  }
  const ChainStep step = kdf_ck(*ckr);
  ckr = step.next_chain_key;
  nr = next_counter(nr);

  return open_with(step.message_key, payload, associated);
}

CryptoResult<void> RatchetSession::ratchet_step(const RatchetHeader& header, RandomSource& random) {
  // Keep the keys of the rest of the old receiving chain.
  if (auto skipped = skip_message_keys(header.pn); !skipped) {
    return skipped;
  }
  // pn must take the old chain's length before ns is reset, and the skipping above needed the old
  // dhr_pub, ckr and nr.
  pn = ns;
  ns = 0;
  nr = 0;
  dhr_pub = header.dh_pub;

  auto receiving_dh = x25519_agree(dhs_secret, *dhr_pub);
  if (!receiving_dh) {
    return std::unexpected(receiving_dh.error());
  }
  auto receiving = kdf_rk(rk, *receiving_dh);
  if (!receiving) {
    return std::unexpected(receiving.error());
  }
  rk = receiving->root_key;
  ckr = receiving->chain_key;

  // The old secret was needed for the receiving agreement above, so it is replaced only now. The
  // second agreement, mixed into the new root key, starts the sending chain.
  dhs_secret = fresh_secret(random);
  dhs_pub = x25519_public_key(dhs_secret);
  auto sending_dh = x25519_agree(dhs_secret, *dhr_pub);
  if (!sending_dh) {
    return std::unexpected(sending_dh.error());
  }
  auto sending = kdf_rk(rk, *sending_dh);
  if (!sending) {
    return std::unexpected(sending.error());
  }
  rk = sending->root_key;
  cks = sending->chain_key;
  return {};
}

CryptoResult<void> RatchetSession::skip_message_keys(std::uint32_t target) {
  // Summed in 64 bits so that an nr near its maximum cannot wrap and shrink the window.
  const std::uint64_t window_end = std::min<std::uint64_t>(std::uint64_t{nr} + kMaxSkip, kCounterMax);
  if (window_end < target) {
    return std::unexpected(CryptoError::SkippedMessageLimitExceeded{kMaxSkip});
  }
  if (!dhr_pub || !ckr || nr >= target) {
    return {};
  }
  // Evicting the oldest entries up front equals evicting one per new key:
  // at most kMaxSkip keys are added, fewer than the list already holds
  // whenever it is full, so no new key is ever among the evicted.
  const std::size_t count = target - nr;
  // With room for two and five keys to add, the three oldest go and the list ends exactly full.
  const std::size_t room = skipped_keys.size() >= kMaxSkippedKeys ? 0 : kMaxSkippedKeys - skipped_keys.size();
  const std::size_t evicted = count > room ? count - room : 0;
  skipped_keys.erase(skipped_keys.begin(), skipped_keys.begin() + static_cast<std::ptrdiff_t>(evicted));
  skipped_keys.reserve(skipped_keys.size() + count);
  // With nr at 2 and target 5, keys 2, 3 and 4 are stored and nr ends at 5. New keys go to the
  // back, which keeps the oldest at the front for eviction.
  while (nr < target) {
    const ChainStep step = kdf_ck(*ckr);
    skipped_keys.push_back(SkippedKeyEntry{*dhr_pub, nr, step.message_key});
    ckr = step.next_chain_key;
    ++nr;
  }
  return {};
}

std::string RatchetSession::to_json() const { return json::to_compact(*this); }

json::ReadResult<RatchetSession> RatchetSession::from_json(std::string_view text) {
  return json::from_text<RatchetSession>(text);
}

}  // namespace quorvane::crypto
