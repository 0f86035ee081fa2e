#pragma once
// The page events of received workspace envelopes. A transport loop hands
// each envelope to `store::process_incoming_envelope` under the vault lock,
// releases the lock, and passes the outcome here; outcomes of direct
// messages are the loop's own.

#include <variant>

#include "app/page_events.hpp"
#include "store/incoming_outcome.hpp"

namespace quorvane::app {

// Emits "quorvane://space-updated", "quorvane://space-message" or
// "quorvane://space-huddle" for a workspace outcome and answers true;
// answers false, emitting nothing, for any other outcome.
inline bool emit_space_outcome(const PageEvents& events, const store::IncomingEnvelopeOutcome& outcome) {
  if (const auto* changed = std::get_if<store::incoming::SpaceChanged>(&outcome)) {
    events.space_updated(SpaceUpdatedEventDto{.space_id = changed->space_id, .summary = changed->summary});
    return true;
  }
  if (const auto* stored = std::get_if<store::incoming::SpaceMessageStored>(&outcome)) {
    events.emit(event::kSpaceMessage, stored->message);
    return true;
  }
  if (const auto* huddle = std::get_if<store::incoming::HuddleSignalReceived>(&outcome)) {
    events.emit(event::kSpaceHuddle, huddle->event);
    return true;
  }
  return false;
}

}  // namespace quorvane::app
