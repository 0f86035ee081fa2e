/*
 * Keeps a mutex-guarded map from envelope id to what that envelope carries. An entry goes in
 * through add or try_add, is seen by the in-flight queries meanwhile, and leaves through finish or
 * forget_all. Each method takes the lock itself and the mutex is not recursive, so no method here
 * may call another while holding it.
 */
#include "app/relay_handovers.hpp"

#include <algorithm>
#include <utility>

namespace quorvane::app {

void RelayHandovers::add(std::string envelope_id, RelayHandover handover) {
  std::lock_guard lock(mutex_);
  // A second add under the same id replaces the entry, so finish returns the later handover.
  by_envelope_.insert_or_assign(std::move(envelope_id), std::move(handover));
}

bool RelayHandovers::try_add(std::string envelope_id, RelayHandover handover) {
  std::lock_guard lock(mutex_);
  return by_envelope_.try_emplace(std::move(envelope_id), std::move(handover)).second;
}

std::optional<RelayHandover> RelayHandovers::finish(std::string_view envelope_id,
                                                    const std::function<void(const RelayHandover&)>& record) {
  std::optional<RelayHandover> handover;
  {
    std::lock_guard lock(mutex_);
    auto found = by_envelope_.find(std::string(envelope_id));
    if (found == by_envelope_.end()) {
      return std::nullopt;
    }
    // Copied, because the lock is released before `record` runs and forget_all may drop the entry
    // meanwhile.
    handover = found->second;
  }
  // Still listed while the outcome is written: a flush that reads the vault
  // before the write must find it in flight, or it would send it again.
  if (record) {
    // Runs without the lock, so the callback may query this object. If it throws, the entry stays
    // listed.
    record(*handover);
  }
  std::lock_guard lock(mutex_);
  // Erased by id, since the iterator found above may be invalid after the unlocked stretch; an id
  // already gone is no error.
  by_envelope_.erase(std::string(envelope_id));
  return handover;
}

void RelayHandovers::forget_all() {
  std::lock_guard lock(mutex_);
  by_envelope_.clear();
}

bool RelayHandovers::listed(std::string_view envelope_id) const {
  std::lock_guard lock(mutex_);
  return by_envelope_.contains(std::string(envelope_id));
}

bool RelayHandovers::message_in_flight(std::string_view message_id) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(by_envelope_, [&](const auto& listed) { return listed.second.message_id == message_id; });
}

bool RelayHandovers::change_in_flight(const store::PendingDmChange& change) const {
  std::lock_guard lock(mutex_);
  // Only the row is compared, so a change whose other fields differ still counts as in flight.
  return std::ranges::any_of(
      by_envelope_, [&](const auto& listed) { return listed.second.change && listed.second.change->row == change.row; });
}

bool RelayHandovers::receipt_in_flight(const store::PendingReceipt& receipt) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(by_envelope_, [&](const auto& listed) {
    return listed.second.receipt && listed.second.receipt->row == receipt.row;
  });
}

bool RelayHandovers::space_copy_in_flight_for(std::string_view peer_id) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(
      by_envelope_, [&](const auto& listed) { return listed.second.space_copy && listed.second.peer_id == peer_id; });
}

std::size_t RelayHandovers::size() const {
  std::lock_guard lock(mutex_);
  return by_envelope_.size();
}

}  // namespace quorvane::app
