#pragma once
// One-shot challenges that guard bundle registration. A challenge is issued
// for a peer identifier, lives 60 seconds in memory and is used up by the
// first attempt to consume it, successful or not. The number pending is
// bounded: at the bound the oldest challenge makes room, so a flood only
// shortens challenges' lives instead of wiping every honest one at once.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/clock.hpp"
#include "common/random.hpp"
#include "net/relay_bodies.hpp"

namespace quorvane::relay {

struct PendingChallenge {
  std::string peer_id;        // as the caller gave it (the HTTP route checks its form first)
  std::string nonce_b64;      // 32 random bytes, URL-safe Base64 without padding
  std::int64_t expires_at_ms; // issue time + lifetime
  std::uint64_t sequence;     // issue order
};

class ChallengeRegistry {
 public:
  static constexpr std::int64_t kLifetimeMs = 60'000;
  static constexpr std::size_t kNonceBytes = 32;
  static constexpr std::size_t kDefaultMaxPending = 4'096;

  // `clock` and `random` must outlive the registry.
  ChallengeRegistry(Clock& clock, RandomSource& random, std::size_t max_pending = kDefaultMaxPending)
      : clock_(clock), random_(random), max_pending_(max_pending == 0 ? 1 : max_pending) {}
  ChallengeRegistry(const ChallengeRegistry&) = delete;
  ChallengeRegistry& operator=(const ChallengeRegistry&) = delete;

  // Issues a fresh challenge for `peer_id`, first dropping expired ones and,
  // at the bound, the oldest. Never fails.
  net::ChallengeResponse issue(std::string_view peer_id);

  // Removes the challenge `challenge_id` and answers its nonce when it had not
  // expired (expiry millisecond included) and was issued for exactly `peer_id`.
  std::optional<std::string> consume(std::string_view challenge_id, std::string_view peer_id);

  std::size_t pending_count() const;

 private:
  Clock& clock_;
  RandomSource& random_;
  const std::size_t max_pending_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, PendingChallenge> pending_;  // guarded by mutex_
  std::map<std::uint64_t, std::string> by_age_;                // sequence -> id, guarded by mutex_
  std::uint64_t next_sequence_ = 0;                            // guarded by mutex_
};

}  // namespace quorvane::relay
