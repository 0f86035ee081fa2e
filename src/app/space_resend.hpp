#pragma once
// Sending the workspace copies kept for their members again: when a road
// comes (back) for them (a relay connection, a member's LAN node), and, for
// a workspace whose copies did not all go, again after a while, waiting
// longer each time nothing went. One run per workspace at a time; each run
// is a task the exit cancels, and every page whose post's mark changed is
// told so.

#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "app/app_state.hpp"
#include "app/page_events.hpp"

namespace quorvane::app {

// The summary of the "quorvane://space-updated" that tells the page a post's mark changed.
inline constexpr std::string_view kPostDeliveryConfirmed = "Post delivery confirmed";

// Starts a run for `space_id` on `executor`, or has its running one go round again.
void spawn_space_resend(AppState& state, const PageEvents& events, const boost::asio::any_io_executor& executor,
                        std::string space_id);

// Starts a run for each workspace that keeps copies `cause` concerns.
void resend_for(AppState& state, const PageEvents& events, const boost::asio::any_io_executor& executor,
                const SpaceResendCause& cause);

// What the transport loops call: `resend_for` on `state`, while its
// transports run (`AppState::space_resend_trigger`).
std::function<void(const SpaceResendCause&)> space_resend_trigger(AppState& state, PageEvents events,
                                                                  boost::asio::any_io_executor executor);

// Calls the trigger held in `slot`, if any.
void trigger_space_resend(Guarded<std::function<void(const SpaceResendCause&)>>& slot, const SpaceResendCause& cause);

}  // namespace quorvane::app
