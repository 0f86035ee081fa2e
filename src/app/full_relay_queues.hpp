#pragma once
// The peers whose queue at the main relay refused an envelope, and so have
// messages waiting for room there. The auto-flush leaves a peer's messages
// and changes queued until a sign of room (the relay took an envelope for
// it, it came online or answered, a while passed, a new session began), so
// a peer whose share is full never holds back the others. A peer keeps
// waiting until the relay takes something for it, or until nothing of its
// is kept any more (another road took it): a sign of room only has it tried
// again, so a later refusal or a quiet flush never loses track of what
// still waits.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quorvane::app {

class FullRelayQueues {
 public:
  // Each refusal marks its peer anew: a look at what is kept for the peer
  // clears only the mark it started from, never one a refusal set meanwhile.
  using Mark = std::uint64_t;

  // The relay refused an envelope for the peer. True when nothing of the
  // peer waited for room before.
  bool refused(std::string_view peer_id);
  // A sign of room for the peer: the flush tries it again. True when
  // something of the peer waits for room.
  bool room_for(std::string_view peer_id);
  // The relay took an envelope for the peer: nothing of its waits for room
  // now. True when something did.
  bool taken(std::string_view peer_id);
  // Nothing is kept for the peer since `seen` was its mark: it waits no
  // more. False, changing nothing, when it was marked again meanwhile.
  bool settled(std::string_view peer_id, Mark seen);
  // Every waiting peer is tried again; they keep waiting until taken.
  void try_all_again();
  // How many times waiting peers were tried again (every one, or one on
  // a sign of room).
  std::size_t rounds() const;

  // The peers the flush leaves out now.
  std::vector<std::string> peers() const;
  // The peers with messages waiting for room.
  std::vector<std::string> waiting() const;
  // The same, each with its mark.
  std::vector<std::pair<std::string, Mark>> marks() const;
  bool waits(std::string_view peer_id) const;
  bool anyone_waits() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> left_out_;  // always within waiting_
  std::unordered_map<std::string, Mark> waiting_;
  Mark last_mark_ = 0;
  std::size_t rounds_ = 0;
};

}  // namespace quorvane::app
