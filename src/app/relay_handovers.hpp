#pragma once
// What was handed to the main relay's live connection (or a LAN peer) and
// not yet answered.
// A message or kept change counts as sent only once the relay confirmed its
// envelope; until then it stays queued in the vault, so a crash or a lost
// session leaves it to go out again. The auto-flush skips what is listed
// here.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/pending_changes.hpp"
#include "store/pending_receipts.hpp"

namespace quorvane::app {

// One envelope in flight: a stored outgoing message (its envelope id is the
// message id), one chunk of its attachment, a kept change or a kept receipt
// as it was listed, a kept session start, or a member's kept copy of a
// workspace event (none of the four set: the copy is found by its envelope
// id). Sends over the LAN are listed too while they wait for
// the peer's answer, so no two roads carry the same item at once.
struct RelayHandover {
  std::string peer_id;
  std::optional<std::string> message_id;
  std::optional<store::PendingDmChange> change;
  std::optional<std::uint16_t> chunk_index = std::nullopt;  // with `message_id`: that message's chunk
  std::optional<store::PendingReceipt> receipt = std::nullopt;
  bool session_start = false;  // the kept first envelope of a session started afresh
  bool space_copy = false;     // a member's kept copy of a workspace event
};

class RelayHandovers {
 public:
  // Listed before the hand-over, since the answer may come back at once.
  void add(std::string envelope_id, RelayHandover handover);
  // The same, unless the envelope is listed already (another road carries
  // it): false then, and nothing changes.
  bool try_add(std::string envelope_id, RelayHandover handover);

  // Removes the entry (answered, or the hand-over failed); none when it was
  // not listed. `record` writes the outcome while the entry is still listed.
  std::optional<RelayHandover> finish(std::string_view envelope_id,
                                      const std::function<void(const RelayHandover&)>& record = {});
  // Everything listed goes back to the queue (the session ended, the
  // transports stopped).
  void forget_all();

  // The envelope is listed.
  bool listed(std::string_view envelope_id) const;
  // The message or a chunk of its attachment is listed.
  bool message_in_flight(std::string_view message_id) const;
  bool change_in_flight(const store::PendingDmChange& change) const;
  bool receipt_in_flight(const store::PendingReceipt& receipt) const;
  // A kept workspace copy for the peer is listed.
  bool space_copy_in_flight_for(std::string_view peer_id) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, RelayHandover> by_envelope_;
};

}  // namespace quorvane::app
