#pragma once
// Kept workspace events that a commit made due are released a few at a
// time, each step under its own hold of the vault lock, so commands and the
// other loops go on between steps however much was kept. One run per
// workspace at a time; asked again meanwhile, the run goes round once more.
// A run that cannot go on (the vault locked) leaves the rest due: the next
// commit, or the next start of the transports, takes it up again.

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "app/app_state.hpp"
#include "app/keyed_serial_runs.hpp"
#include "app/page_events.hpp"

namespace quorvane::app {

// Kept events applied in one hold of the vault lock.
inline constexpr std::size_t kHeldEventsPerStep = 32;

struct HeldEventRelease {
  PageEvents events;
  std::shared_ptr<Guarded<store::ChatVault>> vault;
  std::shared_ptr<KeyedSerialRuns> runs;  // keyed by workspace id

  static HeldEventRelease of(AppState& state, const PageEvents& events);
};

// Starts releasing what is due in `space_id` on `executor`, or has the
// running release of that workspace go round again. Every post released is
// announced as "quorvane://space-message", and the workspace's new status as
// "quorvane://space-updated" once nothing more is due.
void spawn_held_event_release(const boost::asio::any_io_executor& executor, const HeldEventRelease& release,
                              std::string space_id);

// Starts a release for every workspace whose kept events are due (a release
// broken off by an exit or a lock).
void release_held_events_left_due(const boost::asio::any_io_executor& executor, const HeldEventRelease& release);

}  // namespace quorvane::app
