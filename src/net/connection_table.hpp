#pragma once
// The connections one server holds, counted in total and per address, and
// what each is doing: waiting (for a request head, for a WebSocket peer to
// prove itself, or kept alive between requests), taking in a body, or busy
// (being answered, or a trusted session).
//
// While places are free every connection is taken in, however many its
// address holds: an office, a carrier-grade NAT or a reverse proxy puts many
// honest users behind one address. Only when places run out does a newcomer
// take a place from someone, and then first from those that proved nothing:
// a body that stalled, then the address with the most connections waiting
// loses its oldest one. A newcomer never cuts what its own address is doing
// (a colleague's handshake, upload or session) but the address's idle kept-
// alive connections, and never takes the place of an address holding as
// many as its own or fewer. A live connection (a body still coming, a
// request being answered, a trusted session) gives way only to a newcomer
// whose address holds less than its share, and only from an address holding
// more than its share: that keeps one address from locking everyone out
// with free identities, while the users of addresses within their share are
// never cut for another; past that the newcomer is refused.
//
// A connection that waits or takes in a body is spared for a short grace
// after it came, so that an honest newcomer is not cut while its head or
// its proof is on the way, unless its address holds at least two more than
// the newcomer's and either more than its share or sent no head on it yet
// (so that opening many at once spares nothing, while colleagues behind
// one address keep their handshakes). A newcomer whose address has more
// handshakes spared so than sessions that proved themselves (beyond one)
// takes no one's place but its own idle ones'. New connections still silent
// that outnumber one address's share are a flood and spared no longer; they
// give way before any handshake whose head came. Not thread-safe: its
// server guards it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace quorvane::net {

class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;
  // A body with no progress for this long counts as stalled.
  static constexpr std::chrono::milliseconds kDefaultStall{1'000};
  // How long a new connection is spared: a head and a WebSocket challenge
  // take a few round trips, over a second on a slow mobile road and past
  // 0.5 s on a relay loaded many times over. It spares only what an address
  // holding about as much as the newcomer's opened, and floods not at all,
  // so it gives an attacker of many addresses little it lacks already.
  static constexpr std::chrono::milliseconds kDefaultGrace{2'000};

  // `address_share`: the places each address is owed once places run out.
  ConnectionTable(std::size_t max_connections, std::size_t address_share,
                  std::chrono::milliseconds grace = kDefaultGrace, std::chrono::milliseconds stall = kDefaultStall)
      : max_connections_(max_connections), address_share_(address_share), grace_(grace), stall_(stall) {}

  struct Admission {
    bool admitted = false;
    std::optional<std::uint64_t> evicted;  // closed to make room; forgotten already
  };
  // Takes in connection `id` from `address`, waiting for its first request
  // head, when a place is free or one can be made (see above). A refused
  // one is not kept.
  Admission admit(std::uint64_t id, const std::string& address, Clock::time_point now);
  // The connection waits (it may be closed to make room), or is being
  // served or trusted: its head came.
  void set_waiting(std::uint64_t id, bool waiting);
  // The connection waits, kept alive, for its next request to start: its own
  // address's newcomers may take its place too. `set_waiting(id, true)`
  // once that request's first bytes arrive.
  void set_idle(std::uint64_t id);
  // The connection is taking in a body and some of it arrived at `now`.
  void progressed(std::uint64_t id, Clock::time_point now);
  // Nothing when the connection was forgotten already.
  void forget(std::uint64_t id);

  std::size_t size() const { return connections_.size(); }

 private:
  using Queue = std::set<std::pair<std::uint64_t /*order*/, std::uint64_t /*id*/>>;
  struct Progress {
    std::uint64_t order = 0;  // among the bodies
    Clock::time_point at;
  };
  struct Entry {
    std::string address;
    std::uint64_t admitted_at = 0;               // order among the address's connections
    Clock::time_point came;
    bool in_grace = false;                       // while so, it is kept off its address's waiting queue
    bool idle = false;                           // waiting between two requests
    bool head_came = false;                      // its first request head arrived
    std::optional<std::uint64_t> waiting_since;  // order among the waiting
    std::optional<Progress> progress;            // taking in a body
  };
  struct AddressLoad {
    Queue open;
    Queue waiting;      // past their grace
    Queue new_waiting;  // within it
    Queue idle;         // kept alive between requests
    std::size_t bodies = 0;       // taking in a body
    std::size_t new_proving = 0;  // of new_waiting, those whose head came
  };
  // Orders addresses, first first: by the length of one of their queues
  // (longest first), then by another's, then by whose oldest entry is oldest.
  using Weight = std::tuple<std::size_t /*SIZE_MAX - length*/, std::size_t /*SIZE_MAX - length*/,
                            std::uint64_t /*oldest order*/, std::string>;
  using Ranking = std::set<Weight>;

  std::optional<std::uint64_t> make_room(const std::string& newcomer_address, std::size_t newcomer_address_open,
                                         Clock::time_point now) const;
  // The first address of `ranking` other than `newcomer_address`.
  const AddressLoad* first_other(const Ranking& ranking, const std::string& newcomer_address) const;
  std::size_t open_of(std::uint64_t id) const { return addresses_.at(connections_.at(id).address).open.size(); }
  // Waiting for a head or a proof; kept alive after an answer is not.
  static std::size_t proving_nothing(const AddressLoad& load) {
    return load.waiting.size() + load.new_waiting.size() - load.idle.size();
  }
  // Served or trusted, or kept alive after an answer.
  static std::size_t proven(const AddressLoad& load) {
    return load.open.size() - proving_nothing(load) - load.bodies;
  }
  // Waiting or taking in a body within its grace.
  bool spared(const Entry& entry) const { return entry.in_grace && (entry.waiting_since || entry.progress); }
  // Connections whose grace ended join their address's waiting queue.
  void end_graces(Clock::time_point now);
  // Files a waiting connection by its grace and whether its head came, or
  // takes it out.
  void note_waiting(std::uint64_t id, const Entry& entry);
  void forget_waiting(std::uint64_t id, const Entry& entry);
  // Past their grace first.
  static std::optional<std::uint64_t> oldest_waiting(const AddressLoad& load);
  void stop_waiting(std::uint64_t id, Entry& entry);
  void stop_idle(std::uint64_t id, Entry& entry);
  void stop_progress(std::uint64_t id, Entry& entry);
  // Changes `address`'s queues, keeping both rankings in step.
  template <class Change>
  void change_load(const std::string& address, Change&& change);

  const std::size_t max_connections_;
  const std::size_t address_share_;
  const std::chrono::milliseconds grace_;
  const std::chrono::milliseconds stall_;
  std::unordered_map<std::uint64_t, Entry> connections_;
  std::unordered_map<std::string, AddressLoad> addresses_;
  Ranking most_waiting_;    // addresses with waiting connections; among as many, those holding more first
  Ranking most_open_;       // every address
  Queue bodies_;            // by last progress, oldest first
  Queue in_grace_;          // by admission, oldest first
  Queue silent_in_grace_;   // waiting for their first head, by the start of their wait
  std::uint64_t next_order_ = 0;
};

}  // namespace quorvane::net
