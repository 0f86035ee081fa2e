/*
 * Turns a cause into resend runs, at most one per workspace at a time. For causes about a single
 * copy or workspace, resend_for updates the windows and waits in space_resend_runs; for the others
 * it finds the workspaces whose kept copies the road carries. A run sends the copies, tells the
 * page of changed marks and, when some stay behind, schedules retry_later, which leads back to
 * spawn_space_resend. space_resend_trigger wraps resend_for as a function, and
 * trigger_space_resend calls the one held in a slot.
 */
#include "app/space_resend.hpp"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "app/relay_urls.hpp"
#include "app/space_delivery.hpp"
#include "net/async_wait.hpp"
#include "store/space/space_outbox.hpp"

namespace quorvane::app {

namespace asio = boost::asio;

namespace {

// Whether the road `cause` names carries the workspace's copies.
bool carries(const SpaceResendCause& cause, const EffectiveSpaceRoute& route, const std::string& main_relay_url) {
  // Empty means no server; the checks below keep it from matching a main relay that is empty too,
  // as when no profile was read.
  const std::string server = route.server_url ? relay_identity(*route.server_url) : std::string();
  if (const auto* up = std::get_if<SpaceServerUp>(&cause)) {
    return !server.empty() && server == relay_identity(up->url);
  }
  if (std::holds_alternative<MainRelayUp>(cause)) {
    return !server.empty() && server == main_relay_url;
  }
  // Of the causes resend_for passes on, only SpaceMemberHeard gets this far.
  return route.lan_allowed;
}

void tell_page(const PageEvents& events, const std::string& space_id) {
  events.space_updated(SpaceUpdatedEventDto{.space_id = space_id, .summary = std::string(kPostDeliveryConfirmed)});
}

asio::awaitable<void> retry_later(AppState& state, PageEvents events, std::string space_id,
                                  std::chrono::milliseconds wait) {
  co_await net::sleep_for(wait);
  // Comes before the run: while the mark stands, retry_after answers nothing, and the run could
  // not schedule the next retry.
  state.space_resend_runs->retry_due(space_id);
  spawn_space_resend(state, events, co_await asio::this_coro::executor, std::move(space_id));
}

// A run later, unless one is waiting already; the wait grows while nothing goes.
void schedule_retry(AppState& state, const PageEvents& events, const asio::any_io_executor& executor,
                    const std::string& space_id, bool sent_some) {
  // With the default timing and nothing sent, the waits are 2, 4, 8, 16, 32, 64 and then 120
  // seconds; a run that sent something starts again at 2.
  if (auto wait = state.space_resend_runs->retry_after(space_id, sent_some, state.transport_settings.space_resend)) {
    state.network_tasks->spawn(executor, retry_later(state, events, space_id, *wait));
  }
}

asio::awaitable<void> run_space_resend(AppState& state, PageEvents events, std::string space_id) {
  SpaceResendRuns& runs = *state.space_resend_runs;
  try {
    do {
      const SpaceResendPass pass = co_await resend_kept_space_copies(state, space_id);
      if (pass.post_marks_changed) {
        tell_page(events, space_id);
      }
      if (pass.left_behind) {
        schedule_retry(state, events, co_await asio::this_coro::executor, space_id, pass.sent_some);
      } else {
        // Forgets the grown wait, unless a retry is still scheduled.
        runs.settled(space_id);
      }
    } while (runs.runs.end_or_again(space_id));
  } catch (...) {
    // Cancelled at the exit, or out of memory: everything stays kept.
    runs.runs.abandon(space_id);
  }
}

}  // namespace

void spawn_space_resend(AppState& state, const PageEvents& events, const asio::any_io_executor& executor,
                        std::string space_id) {
  if (!state.space_resend_runs->runs.begin(space_id)) {
    return;
  }
  state.network_tasks->spawn(executor, run_space_resend(state, events, std::move(space_id)));
}

void resend_for(AppState& state, const PageEvents& events, const asio::any_io_executor& executor,
                const SpaceResendCause& cause) {
  // A command's copies are looked at again after a while; a hand-over is
  // no sign the relay took anything, so the wait does not start afresh.
  if (const auto* kept = std::get_if<SpaceCopiesKept>(&cause)) {
    schedule_retry(state, events, executor, kept->space_id, /*sent_some=*/false);
    return;
  }
  if (const auto* taken = std::get_if<SpaceCopyTaken>(&cause)) {
    // The window widens before the run starts, so the run sees it: after a refusal, from 1 copy to
    // 2.
    state.space_resend_runs->windows.taken(taken->peer_id);
    state.space_resend_runs->confirmed(taken->space_id, state.transport_settings.space_resend);
    spawn_space_resend(state, events, executor, taken->space_id);
    return;
  }
  if (const auto* refused = std::get_if<SpaceCopyRefused>(&cause)) {
    state.space_resend_runs->windows.refused(refused->peer_id);
    seal_again_if_overtaken(state, refused->envelope_id, refused->peer_id);
    return;
  }
  std::vector<std::string> spaces;
  std::string main_relay_url;
  {
    auto vault = state.vault->lock();
    if (!vault) {
      return;
    }
    // Stays empty for a relay's cause, which concerns no single member.
    std::optional<std::string_view> member;
    if (const auto* heard = std::get_if<SpaceMemberHeard>(&cause)) {
      member = heard->peer_id;
    }
    // A failed read leaves the list empty, so nothing starts.
    spaces = store::space::spaces_with_kept_copies(**vault, member).value_or(spaces);
    if (auto profile = (*vault)->profile_summary()) {
      main_relay_url = relay_identity(profile->relay_url);
    }
  }
  for (std::string& space_id : spaces) {
    const auto reading = read_space_route(state, space_id);
    if (reading && carries(cause, reading->route, main_relay_url)) {
      spawn_space_resend(state, events, executor, std::move(space_id));
    }
  }
}

std::function<void(const SpaceResendCause&)> space_resend_trigger(AppState& state, PageEvents events,
                                                                  asio::any_io_executor executor) {
  // Holds the state by reference, so the trigger must not outlive it.
  return [&state, events = std::move(events), executor = std::move(executor)](const SpaceResendCause& cause) {
    resend_for(state, events, executor, cause);
  };
}

void trigger_space_resend(Guarded<std::function<void(const SpaceResendCause&)>>& slot,
                          const SpaceResendCause& cause) {
  std::function<void(const SpaceResendCause&)> trigger;
  if (auto held = slot.lock()) {
    // Copied out, so that the slot's lock is released before the trigger runs.
    trigger = **held;
  }
  if (trigger) {
    trigger(cause);
  }
}

}  // namespace quorvane::app
