/*
 * Turns the public identities of two parties into a number both can compare. Each identity is
 * hashed on its own to a fingerprint; from_fingerprints then puts the two in byte order, which
 * makes the result independent of who is local, and builds the digits and the QR text from that
 * order. FingerprintMemo sits in front of the costly hashing and hands its stored fingerprints to
 * the same from_fingerprints, so both ways give the same number.
 */
#include "crypto/safety_number.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <sodium.h>

#include "common/hex.hpp"
#include "crypto/sodium_init.hpp"

namespace quorvane::crypto {
namespace {

constexpr std::size_t kGroupBytes = 5;
constexpr std::uint64_t kGroupModulus = 100'000;
constexpr std::size_t kQrBytesPerParty = 32;

}  // namespace

Fingerprint64 party_fingerprint(const PublicIdentity& party) {
  ensure_sodium();
  Fingerprint64 hash{};
  crypto_hash_sha512_state state;
  constexpr std::uint8_t kPrefix[] = {0x00, 0x01};
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, kPrefix, sizeof kPrefix);
  crypto_hash_sha512_update(&state, party.ik_sign_pub.data(), party.ik_sign_pub.size());
  crypto_hash_sha512_update(&state, party.ik_dh_pub.data(), party.ik_dh_pub.size());
  // The identifier has no fixed length, so it goes last, after two keys of fixed size; no byte can
  // move between the parts unnoticed.
  crypto_hash_sha512_update(&state, reinterpret_cast<const std::uint8_t*>(party.peer_id.data()),
                            party.peer_id.size());
  crypto_hash_sha512_final(&state, hash.data());

  // Later rounds hash h ‖ ik_sign_pub ‖ ik_dh_pub; the keys stay in place.
  std::array<std::uint8_t, 64 + 2 * kKeyBytes> round{};
  std::copy(party.ik_sign_pub.begin(), party.ik_sign_pub.end(), round.begin() + 64);
  std::copy(party.ik_dh_pub.begin(), party.ik_dh_pub.end(), round.begin() + 64 + kKeyBytes);
  // Starts at 1 because the hash above counts as the first of the 5200 computations. The digest is
  // copied into round, so the call never writes over its own input.
  for (std::size_t i = 1; i < kFingerprintIterations; ++i) {
    std::copy(hash.begin(), hash.end(), round.begin());
    crypto_hash_sha512(hash.data(), round.data(), round.size());
  }
  return hash;
}

std::array<std::string, 6> fingerprint_to_six_groups(const Fingerprint64& fingerprint) {
  std::array<std::string, 6> groups;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    std::uint64_t value = 0;
    for (std::size_t j = 0; j < kGroupBytes; ++j) {
      // Five bytes make at most 40 bits, so the value cannot overflow. Bytes 00 00 00 00 2A give
      // 42, printed as 00042; the last group reads bytes 25 to 29.
      value = (value << 8) | fingerprint[kGroupBytes * i + j];
    }
    groups[i] = fmt::format("{:05}", value % kGroupModulus);
  }
  return groups;
}

SafetyNumber SafetyNumber::compute(const PublicIdentity& local, const PublicIdentity& remote) {
  return from_fingerprints(party_fingerprint(local), party_fingerprint(remote));
}

SafetyNumber SafetyNumber::from_fingerprints(const Fingerprint64& local_fp, const Fingerprint64& remote_fp) {
  // Unsigned byte-wise order; on a tie the local one comes first (the result is the same).
  const bool local_first = !(remote_fp < local_fp);
  const Fingerprint64& first = local_first ? local_fp : remote_fp;
  const Fingerprint64& second = local_first ? remote_fp : local_fp;

  SafetyNumber number;
  const auto first_groups = fingerprint_to_six_groups(first);
  const auto second_groups = fingerprint_to_six_groups(second);
  std::copy(first_groups.begin(), first_groups.end(), number.groups.begin());
  std::copy(second_groups.begin(), second_groups.end(), number.groups.begin() + first_groups.size());
  for (const auto& group : number.groups) {
    number.numeric += group;
  }
  number.qr_payload = std::string(kSafetyNumberQrPrefix) +
                      hex::encode(std::span(first).first(kQrBytesPerParty)) +
                      hex::encode(std::span(second).first(kQrBytesPerParty));
  return number;
}

const Fingerprint64& FingerprintMemo::of(const PublicIdentity& party) {
  std::string key;
  key.reserve(party.ik_sign_pub.size() + party.ik_dh_pub.size() + party.peer_id.size());
  key.append(reinterpret_cast<const char*>(party.ik_sign_pub.data()), party.ik_sign_pub.size());
  key.append(reinterpret_cast<const char*>(party.ik_dh_pub.data()), party.ik_dh_pub.size());
  key.append(party.peer_id);
  if (const auto found = known_.find(key); found != known_.end()) {
    return found->second;
  }
  // Emptying the map ends the life of references returned earlier, so callers must not hold one
  // across another call.
  if (known_.size() >= kMaxParties) {
    known_.clear();
  }
  return known_.emplace(std::move(key), party_fingerprint(party)).first->second;
}

SafetyNumber FingerprintMemo::safety_number(const PublicIdentity& local, const PublicIdentity& remote) {
  // Copied, not bound by reference, because looking up remote may clear the map.
  const Fingerprint64 local_fp = of(local);
  return SafetyNumber::from_fingerprints(local_fp, of(remote));
}

}  // namespace quorvane::crypto
