#pragma once
// Safety numbers: two users confirm each other's identity keys by comparing
// sixty digits or scanning a code. Both sides get the same number whichever
// of them is "local". Public data only; nothing here can fail.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json/codec.hpp"
#include "crypto/identity.hpp"

namespace quorvane::crypto {

inline constexpr std::string_view kSafetyNumberQrPrefix = "quorvane-verify:v1:";
inline constexpr std::size_t kFingerprintIterations = 5'200;  // SHA-512 computations per party

using Fingerprint64 = std::array<std::uint8_t, 64>;

// Iterated SHA-512 over the party's keys; the peer identifier enters the first round only.
Fingerprint64 party_fingerprint(const PublicIdentity& party);

// Six five-digit groups from the first 30 bytes (40-bit big-endian values mod 100000).
std::array<std::string, 6> fingerprint_to_six_groups(const Fingerprint64& fingerprint);

struct SafetyNumber {
  std::array<std::string, 12> groups;  // the six groups of the smaller fingerprint first
  std::string numeric;                 // the 60 digits
  std::string qr_payload;              // prefix and 128 lowercase hex digits

  bool operator==(const SafetyNumber&) const = default;

  // Symmetric in its arguments.
  static SafetyNumber compute(const PublicIdentity& local, const PublicIdentity& remote);
  // The same number from both parties' fingerprints.
  static SafetyNumber from_fingerprints(const Fingerprint64& local, const Fingerprint64& remote);

  static constexpr std::string_view json_name = "SafetyNumber";
  static constexpr auto json_fields() {
    return std::tuple{json::field("groups", &SafetyNumber::groups), json::field("numeric", &SafetyNumber::numeric),
                      json::field("qr_payload", &SafetyNumber::qr_payload)};
  }
};

// Fingerprints already computed, by party (identifier and both keys, so a
// changed key is computed afresh). A contact list shows every contact's
// number on each reload, and each fingerprint costs thousands of hashes.
class FingerprintMemo {
 public:
  // Beyond this many parties the memo starts again rather than grow.
  static constexpr std::size_t kMaxParties = 4096;

  const Fingerprint64& of(const PublicIdentity& party);
  SafetyNumber safety_number(const PublicIdentity& local, const PublicIdentity& remote);

 private:
  std::map<std::string, Fingerprint64, std::less<>> known_;
};

}  // namespace quorvane::crypto
