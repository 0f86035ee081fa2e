#pragma once
// The connections one server holds, counted in total and per address, and
// which of them wait (for a request head or body, or for a WebSocket peer to
// prove itself): those are the ones closed to make room, as a client that
// sends nothing costs the most and proves the least. Past the total bound the
// address with the most waiting connections loses its oldest one, so a
// client that opens many cannot push out one that opens a few. Not
// thread-safe: its server guards it.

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
  ConnectionTable(std::size_t max_connections, std::size_t max_per_address)
      : max_connections_(max_connections), max_per_address_(max_per_address) {}

  struct Admission {
    bool admitted = false;
    std::optional<std::uint64_t> evicted;  // closed to make room; forgotten already
  };
  // Takes in connection `id` from `address`, waiting for its first request
  // head, when there is room or room can be made. A refused one is not kept.
  Admission admit(std::uint64_t id, const std::string& address);
  // The connection waits (it may be closed to make room), or is being
  // served or trusted.
  void set_waiting(std::uint64_t id, bool waiting);
  // Nothing when the connection was forgotten already.
  void forget(std::uint64_t id);

  std::size_t size() const { return connections_.size(); }

 private:
  using WaitQueue = std::set<std::pair<std::uint64_t /*order*/, std::uint64_t /*id*/>>;
  struct Entry {
    std::string address;
    std::optional<std::uint64_t> waiting_since;  // order among the waiting
  };
  struct AddressLoad {
    std::size_t open = 0;
    WaitQueue waiting;
  };
  // Orders the addresses that have waiting connections: most waiting first,
  // then the one whose oldest waits longest.
  using Weight = std::tuple<std::size_t /*SIZE_MAX - waiting*/, std::uint64_t /*oldest order*/, std::string>;

  void stop_waiting(std::uint64_t id, Entry& entry);
  // Around every change of an address's waiting queue.
  void unweigh(const std::string& address, const AddressLoad& load);
  void weigh(const std::string& address, const AddressLoad& load);

  const std::size_t max_connections_;
  const std::size_t max_per_address_;
  std::unordered_map<std::uint64_t, Entry> connections_;
  std::unordered_map<std::string, AddressLoad> addresses_;
  std::set<Weight> heaviest_;
  std::uint64_t next_order_ = 0;
};

}  // namespace quorvane::net
