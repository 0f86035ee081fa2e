#include "store/space/space_incoming_events.hpp"

#include <string>
#include <utility>

#include "store/space/space_incoming_commits.hpp"
#include "store/space/space_support.hpp"

namespace quorvane::store::space {
namespace {

template <class T>
StoreResult<IncomingEnvelopeOutcome> as_outcome(StoreResult<T> result) {
  if (!result) {
    return std::unexpected(std::move(result.error()));
  }
  return IncomingEnvelopeOutcome(std::move(*result));
}

class EventApplier {
 public:
  EventApplier(ChatVault& vault, std::string_view sender) : vault_(vault), sender_(sender) {}

  StoreResult<IncomingEnvelopeOutcome> operator()(const crypto::group::SpaceWelcomeBundle& welcome) {
    return as_outcome(apply_incoming_welcome(vault_, sender_, welcome));
  }
  StoreResult<IncomingEnvelopeOutcome> operator()(const crypto::group::SignedSpaceCommit& commit) {
    return as_outcome(apply_incoming_commit(vault_, sender_, commit));
  }
  template <class Other>
  StoreResult<IncomingEnvelopeOutcome> operator()(const Other&) {
    return std::unexpected(invalid_operation("Workspace channel events cannot be received yet"));
  }

 private:
  ChatVault& vault_;
  std::string_view sender_;
};

}  // namespace

StoreResult<IncomingEnvelopeOutcome> process_incoming_space_event(ChatVault& vault, std::string_view sender,
                                                                  const crypto::group::SpaceWireEvent& event,
                                                                  std::string_view /*transport*/) {
  return std::visit(EventApplier(vault, sender), event.value);
}

}  // namespace quorvane::store::space
