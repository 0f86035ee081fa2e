#pragma once
// The bookkeeping of sending kept workspace copies again: what makes a
// road worth trying now, one run per workspace at a time, and how long a
// workspace whose copies did not all go waits before it is tried again.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "app/keyed_serial_runs.hpp"

namespace quorvane::app {

// A relay connection came up: the workspaces routed through that server.
struct SpaceServerUp {
  std::string url;
};
// The main relay's connection came up: the workspaces routed through it.
struct MainRelayUp {};
// A member's LAN node was heard: the workspaces that keep copies for it.
struct SpaceMemberHeard {
  std::string peer_id;
};
// A command kept copies for the workspace that may not all have gone:
// they are looked at again after a while.
struct SpaceCopiesKept {
  std::string space_id;
};
// A relay took a member's kept copy of the workspace: the member's later
// copies may follow, and the workspace's waits start afresh.
struct SpaceCopyTaken {
  std::string space_id;
  std::string peer_id;
};
// A relay refused a member's kept copy (no room for now): the member's
// copies wait, and go one at a time until the relay takes one again.
struct SpaceCopyRefused {
  std::string envelope_id;
  std::string peer_id;
};
using SpaceResendCause =
    std::variant<SpaceServerUp, MainRelayUp, SpaceMemberHeard, SpaceCopiesKept, SpaceCopyTaken, SpaceCopyRefused>;

// How many of one member's copies may wait for a relay's answer at once.
// Copies go in the order they were sealed, each only once every earlier
// one is on its way; after a refusal a single one goes until one is taken,
// so no later copy passes a refused one.
class SpaceCopyWindows {
 public:
  static constexpr std::size_t kWidest = 16;

  std::size_t of(const std::string& peer_id) const {
    std::lock_guard lock(mutex_);
    const auto found = widths_.find(peer_id);
    return found == widths_.end() ? kWidest : found->second;
  }
  void refused(const std::string& peer_id) {
    std::lock_guard lock(mutex_);
    widths_.insert_or_assign(peer_id, std::size_t{1});
  }
  void taken(const std::string& peer_id) {
    std::lock_guard lock(mutex_);
    if (auto found = widths_.find(peer_id); found != widths_.end()) {
      found->second *= 2;
      if (found->second >= kWidest) {
        widths_.erase(found);
      }
    }
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t, std::less<>> widths_;
};

// Waits between the runs of a workspace whose copies did not all go: the
// first, doubled after each run that sent nothing, up to the last.
struct SpaceResendTiming {
  std::chrono::milliseconds first_retry{2'000};
  std::chrono::milliseconds last_retry{120'000};
};

class SpaceResendRuns {
 public:
  // One run per workspace at a time; a request meanwhile makes it go round once more.
  KeyedSerialRuns runs;
  SpaceCopyWindows windows;

  // After a run that left copies behind: the wait before the next one, or
  // none when one is already waiting. A run that sent something starts the
  // waits afresh.
  std::optional<std::chrono::milliseconds> retry_after(const std::string& space_id, bool sent_some,
                                                       const SpaceResendTiming& timing) {
    std::lock_guard lock(mutex_);
    auto [entry, fresh] = waits_.try_emplace(space_id, Wait{.next = timing.first_retry, .scheduled = false});
    if (!fresh && sent_some) {
      entry->second.next = timing.first_retry;
    }
    if (entry->second.scheduled) {
      return std::nullopt;
    }
    entry->second.scheduled = true;
    const auto wait = entry->second.next;
    entry->second.next = std::min(entry->second.next * 2, timing.last_retry);
    return wait;
  }
  // A relay confirmed a copy of the workspace: the next wait is the first.
  void confirmed(const std::string& space_id, const SpaceResendTiming& timing) {
    std::lock_guard lock(mutex_);
    if (auto found = waits_.find(space_id); found != waits_.end()) {
      found->second.next = timing.first_retry;
    }
  }
  // The scheduled retry is due: another may be scheduled.
  void retry_due(const std::string& space_id) {
    std::lock_guard lock(mutex_);
    if (auto found = waits_.find(space_id); found != waits_.end()) {
      found->second.scheduled = false;
    }
  }
  // Nothing is left to send for the workspace.
  void settled(const std::string& space_id) {
    std::lock_guard lock(mutex_);
    if (auto found = waits_.find(space_id); found != waits_.end() && !found->second.scheduled) {
      waits_.erase(found);
    }
  }

 private:
  struct Wait {
    std::chrono::milliseconds next;
    bool scheduled = false;
  };
  std::mutex mutex_;
  std::map<std::string, Wait, std::less<>> waits_;
};

}  // namespace quorvane::app
