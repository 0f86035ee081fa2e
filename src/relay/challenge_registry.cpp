/*
 * Keeps the same pending challenges in two maps, by id and by issue order, and changes both under
 * one mutex so that they agree. Issuing makes room from the old end before it inserts. Consuming
 * takes an entry out first and judges it afterwards, outside the lock.
 */
#include "relay/challenge_registry.hpp"

#include <array>
#include <utility>

#include "common/base64.hpp"
#include "common/uuid.hpp"

namespace quorvane::relay {

net::ChallengeResponse ChallengeRegistry::issue(std::string_view peer_id) {
  const std::int64_t now = clock_.now_ms();
  std::array<std::uint8_t, kNonceBytes> nonce{};
  random_.fill(nonce);
  net::ChallengeResponse response{
      .challenge_id = uuid::v4(random_),
      .nonce_b64 = base64::encode_url(nonce),
      .expires_at_ms = now + kLifetimeMs,
  };

  const std::scoped_lock lock(mutex_);
  // Every challenge lives equally long, so issue order is expiry order
  // (unless the clock stepped back; then a few live a little longer).
  while (!by_age_.empty()) {
    const auto oldest = by_age_.begin();
    const auto found = pending_.find(oldest->second);
    // With max_pending_ 2 and two live challenges, the first pass sees size 2 and drops the
    // oldest; the second sees size 1 and stops.
    if (found != pending_.end() && found->second.expires_at_ms > now && pending_.size() < max_pending_) {
      break;
    }
    if (found != pending_.end()) {
      pending_.erase(found);
    }
    by_age_.erase(oldest);
  }
  const std::uint64_t sequence = next_sequence_++;
  // A replaced entry's old sequence would otherwise still point at this id and drop the new
  // challenge too early.
  if (auto replaced = pending_.find(response.challenge_id); replaced != pending_.end()) {
    by_age_.erase(replaced->second.sequence);
  }
  pending_.insert_or_assign(response.challenge_id, PendingChallenge{std::string(peer_id), response.nonce_b64,
                                                                    response.expires_at_ms, sequence});
  by_age_.emplace(sequence, response.challenge_id);
  return response;
}

std::optional<std::string> ChallengeRegistry::consume(std::string_view challenge_id, std::string_view peer_id) {
  const std::int64_t now = clock_.now_ms();
  std::optional<PendingChallenge> taken;
  {
    const std::scoped_lock lock(mutex_);
    const auto found = pending_.find(std::string(challenge_id));
    if (found == pending_.end()) {
      return std::nullopt;
    }
    taken = std::move(found->second);
    pending_.erase(found);
    by_age_.erase(taken->sequence);
  }
  // Issued at 1000, a challenge still pending answers at 61000 but not at 61001.
  if (taken->expires_at_ms < now || taken->peer_id != peer_id) {
    return std::nullopt;
  }
  return std::move(taken->nonce_b64);
}

std::size_t ChallengeRegistry::pending_count() const {
  const std::scoped_lock lock(mutex_);
  return pending_.size();
}

}  // namespace quorvane::relay
