#include "app/held_event_release.hpp"

#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "store/space/space_held_events.hpp"
#include "store/space/space_incoming_events.hpp"
#include "store/space/space_pending_removal.hpp"

namespace quorvane::app {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kReleased = "Kept events applied";

// One step; true when another step has work. Posts go to the page as they
// are stored; a step that cannot run ends the release for now.
bool release_step(const HeldEventRelease& release, const std::string& space_id) {
  std::optional<store::StoreResult<store::space::ReleasedHeldEvents>> step;
  if (auto vault = release.vault->lock()) {
    step.emplace(store::space::release_due_space_events(**vault, space_id, kHeldEventsPerStep));
  }
  if (!step || !*step) {
    return false;
  }
  for (const auto& message : (*step)->messages) {
    release.events.emit(event::kSpaceMessage, message);
  }
  return (*step)->more_due;
}

// Each step is a handler of its own, so the lock is free between steps and
// whoever waits for it gets it.
void run_release(asio::any_io_executor executor, HeldEventRelease release, std::string space_id) {
  bool more = false;
  try {
    more = release_step(release, space_id);
  } catch (...) {
    // Out of memory: what is left stays due for the next release.
  }
  if (!more) {
    release.events.space_updated(SpaceUpdatedEventDto{space_id, std::string(kReleased)});
    if (!release.runs->end_or_again(space_id)) {
      return;
    }
  }
  asio::post(executor, [executor, release = std::move(release), space_id = std::move(space_id)]() mutable {
    run_release(executor, std::move(release), std::move(space_id));
  });
}

}  // namespace

HeldEventRelease HeldEventRelease::of(AppState& state, const PageEvents& events) {
  return HeldEventRelease{.events = events, .vault = state.vault, .runs = state.held_event_release_runs};
}

void spawn_held_event_release(const asio::any_io_executor& executor, const HeldEventRelease& release,
                              std::string space_id) {
  if (!release.runs->begin(space_id)) {
    return;
  }
  asio::post(executor, [executor, release, space_id = std::move(space_id)]() mutable {
    run_release(executor, std::move(release), std::move(space_id));
  });
}

void release_held_events_left_due(const asio::any_io_executor& executor, const HeldEventRelease& release) {
  std::vector<std::string> due;
  if (auto vault = release.vault->lock()) {
    // A removal of the user that waited its time out takes its workspace
    // now; one that fails to go is taken by the next workspace event.
    (void)store::space::erase_settled_removals(**vault);
    due = store::space::spaces_with_due_held_events(**vault).value_or(std::vector<std::string>{});
  }
  for (auto& space_id : due) {
    spawn_held_event_release(executor, release, std::move(space_id));
  }
}

}  // namespace quorvane::app
