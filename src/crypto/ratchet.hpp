#pragma once
// The Double Ratchet state of one pairwise conversation and the records a
// ratchet message travels in. A DH ratchet step happens whenever the peer's
// ratchet key changes, a chain step per message, and keys of messages that
// have not arrived yet are kept in a bounded list.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json/byte_codecs.hpp"
#include "common/json/codec.hpp"
#include "common/random.hpp"
#include "common/secret.hpp"
#include "crypto/error.hpp"
#include "crypto/kdf.hpp"
#include "crypto/identity.hpp"
#include "crypto/x3dh.hpp"

namespace quorvane::crypto {

struct RatchetHeader {
  PublicKey32 dh_pub{};    // the sender's current ratchet key
  std::uint32_t pn = 0;    // length of the sender's previous sending chain
  std::uint32_t n = 0;     // this message's number in its sending chain

  bool operator==(const RatchetHeader&) const = default;

  static constexpr std::string_view json_name = "RatchetHeader";
  static constexpr auto json_fields() {
    return std::tuple{json::field("dh_pub", &RatchetHeader::dh_pub), json::field("pn", &RatchetHeader::pn),
                      json::field("n", &RatchetHeader::n)};
  }
};

struct EncryptedPayload {
  static constexpr std::uint8_t kVersion = 1;

  std::uint8_t version = kVersion;           // judged by `decrypt`, not by the reader
  std::optional<X3dhInitHeader> x3dh_init;   // on the initiator's messages until it hears back
  RatchetHeader header;
  std::vector<std::uint8_t> ciphertext;      // ciphertext followed by the 16-byte tag

  bool operator==(const EncryptedPayload&) const = default;

  static constexpr std::string_view json_name = "EncryptedPayload";
  static constexpr auto json_fields() {
    return std::tuple{json::field("version", &EncryptedPayload::version),
                      json::field("x3dh_init", &EncryptedPayload::x3dh_init, json::omit_absent),
                      json::field("header", &EncryptedPayload::header),
                      json::field("ciphertext", &EncryptedPayload::ciphertext, json::via<json::CompactBytes>)};
  }
};

// The key of a message that has not arrived yet, filed under the peer
// ratchet key of its chain. Its key is wiped when the entry goes.
struct SkippedKeyEntry {
  PublicKey32 dh_pub{};
  std::uint32_t n = 0;
  Key32 mk;

  bool operator==(const SkippedKeyEntry&) const = default;

  static constexpr std::string_view json_name = "SkippedKeyEntry";
  static constexpr auto json_fields() {
    return std::tuple{json::field("dh_pub", &SkippedKeyEntry::dh_pub), json::field("n", &SkippedKeyEntry::n),
                      json::field("mk", &SkippedKeyEntry::mk)};
  }
};

// One side of a pairwise conversation. A plain value: copy it to try a
// decryption elsewhere; every copy wipes its secrets when it goes.
struct RatchetSession {
  // Most messages one header may make us skip.
  static constexpr std::uint32_t kMaxSkip = 1000;
  // Most message keys kept; the oldest goes first.
  static constexpr std::size_t kMaxSkippedKeys = 2000;

  std::string session_id;                           // local only, never sent
  std::vector<std::uint8_t> associated_data;        // from X3DH, bound into every message
  std::optional<X3dhInitHeader> pending_x3dh_init;  // initiator only, until the first decrypt
  Key32 dhs_secret;
  PublicKey32 dhs_pub{};
  std::optional<PublicKey32> dhr_pub;
  Key32 rk;
  std::optional<Key32> cks;
  std::optional<Key32> ckr;
  std::uint32_t ns = 0;  // next number to send in the sending chain
  std::uint32_t nr = 0;  // next number expected in the receiving chain
  std::uint32_t pn = 0;  // length of the previous sending chain
  std::vector<SkippedKeyEntry> skipped_keys;  // oldest first

  bool operator==(const RatchetSession&) const = default;

  // The initiator's session right after X3DH: it can send at once. Draws a
  // fresh ratchet key; NonContributoryDh for a low-order signed pre-key.
  static CryptoResult<RatchetSession> init_sender(std::string session_id, const Key32& shared_secret,
                                                  const PublicKey32& peer_signed_prekey_pub,
                                                  std::span<const std::uint8_t> associated_data,
                                                  X3dhInitHeader x3dh_header,
                                                  RandomSource& random = system_random());

  // The responder's session: no chains until the first decrypt.
  static RatchetSession init_receiver(std::string session_id, const Key32& shared_secret,
                                      const SignedPreKeyPair& signed_prekey,
                                      std::span<const std::uint8_t> associated_data);

  // Seals one message. DecryptionFailed without a sending chain (session
  // unchanged); the chain has advanced before the cipher runs.
  CryptoResult<EncryptedPayload> encrypt(std::span<const std::uint8_t> plaintext);

  // Opens one message. Works on a copy and commits it only on success: on
  // any failure this session is exactly as it was.
  CryptoResult<SecretVector> decrypt(const EncryptedPayload& payload, RandomSource& random = system_random());

  // Keeps the keys of the receiving chain's messages before `target`.
  // SkippedMessageLimitExceeded(1000), unchanged, when that skips too many.
  CryptoResult<void> skip_message_keys(std::uint32_t target);

  // Compact JSON, optional fields written as null.
  std::string to_json() const;
  static json::ReadResult<RatchetSession> from_json(std::string_view text);

  static constexpr std::string_view json_name = "RatchetSession";
  static constexpr auto json_fields() {
    return std::tuple{json::field("session_id", &RatchetSession::session_id),
                      json::field("associated_data", &RatchetSession::associated_data),
                      json::field("pending_x3dh_init", &RatchetSession::pending_x3dh_init),
                      json::field("dhs_secret", &RatchetSession::dhs_secret),
                      json::field("dhs_pub", &RatchetSession::dhs_pub),
                      json::field("dhr_pub", &RatchetSession::dhr_pub),
                      json::field("rk", &RatchetSession::rk),
                      json::field("cks", &RatchetSession::cks),
                      json::field("ckr", &RatchetSession::ckr),
                      json::field("ns", &RatchetSession::ns),
                      json::field("nr", &RatchetSession::nr),
                      json::field("pn", &RatchetSession::pn),
                      json::field("skipped_keys", &RatchetSession::skipped_keys)};
  }

 private:
  // The steps of `decrypt` on the working copy, which they change freely.
  CryptoResult<SecretVector> decrypt_in_place(const EncryptedPayload& payload, RandomSource& random);
  CryptoResult<void> ratchet_step(const RatchetHeader& header, RandomSource& random);
};

}  // namespace quorvane::crypto
