#include "net/connection_table.hpp"

#include <cstdint>

namespace quorvane::net {

template <class Change>
void ConnectionTable::reweigh(Ranking& ranking, const std::string& address, Queue& queue, Change&& change) {
  if (!queue.empty()) ranking.erase({SIZE_MAX - queue.size(), queue.begin()->first, address});
  change(queue);
  if (!queue.empty()) ranking.emplace(SIZE_MAX - queue.size(), queue.begin()->first, address);
}

ConnectionTable::Admission ConnectionTable::admit(std::uint64_t id, const std::string& address,
                                                  Clock::time_point now) {
  Admission admission;
  const auto load = addresses_.find(address);
  const std::size_t own_open = load == addresses_.end() ? 0 : load->second.open.size();
  if (own_open >= max_per_address_) {
    if (load->second.waiting.empty()) return admission;
    admission.evicted = load->second.waiting.begin()->second;
  } else if (connections_.size() >= max_connections_) {
    admission.evicted = make_room(address, own_open, now);
    if (!admission.evicted) return admission;
  }
  if (admission.evicted) forget(*admission.evicted);
  const std::uint64_t order = next_order_++;
  connections_.emplace(id, Entry{.address = address, .admitted_at = order, .waiting_since = std::nullopt, .progress = std::nullopt});
  reweigh(most_open_, address, addresses_[address].open, [&](Queue& open) { open.emplace(order, id); });
  set_waiting(id, true);
  admission.admitted = true;
  return admission;
}

std::optional<std::uint64_t> ConnectionTable::make_room(const std::string& newcomer_address,
                                                        std::size_t newcomer_address_open,
                                                        Clock::time_point now) const {
  // A newcomer takes the place of its own address or of one holding more:
  // taking that of an address holding as many or fewer only moves the
  // crowding, onto those who came with less.
  const auto fair = [&](std::uint64_t victim) -> std::optional<std::uint64_t> {
    const auto& address = connections_.at(victim).address;
    if (address == newcomer_address || addresses_.at(address).open.size() > newcomer_address_open) return victim;
    return std::nullopt;
  };
  if (!bodies_.empty()) {
    const auto oldest = bodies_.begin()->second;
    if (connections_.at(oldest).progress->at + stall_ <= now) {
      if (const auto stalled = fair(oldest)) return stalled;
    }
  }
  if (!most_waiting_.empty()) {
    if (const auto waiting = fair(addresses_.at(std::get<2>(*most_waiting_.begin())).waiting.begin()->second)) {
      return waiting;
    }
  }
  if (!bodies_.empty()) {
    if (const auto body = fair(bodies_.begin()->second)) return body;
  }
  if (most_open_.empty()) return std::nullopt;
  return fair(addresses_.at(std::get<2>(*most_open_.begin())).open.begin()->second);
}

void ConnectionTable::set_waiting(std::uint64_t id, bool waiting) {
  const auto found = connections_.find(id);
  if (found == connections_.end()) return;
  auto& entry = found->second;
  stop_progress(id, entry);
  if (!waiting) {
    stop_waiting(id, entry);
    return;
  }
  if (entry.waiting_since) return;
  entry.waiting_since = next_order_++;
  reweigh(most_waiting_, entry.address, addresses_[entry.address].waiting,
          [&](Queue& queue) { queue.emplace(*entry.waiting_since, id); });
}

void ConnectionTable::progressed(std::uint64_t id, Clock::time_point now) {
  const auto found = connections_.find(id);
  if (found == connections_.end()) return;
  auto& entry = found->second;
  stop_waiting(id, entry);
  stop_progress(id, entry);
  entry.progress = Progress{.order = next_order_++, .at = now};
  bodies_.emplace(entry.progress->order, id);
}

void ConnectionTable::stop_progress(std::uint64_t id, Entry& entry) {
  if (!entry.progress) return;
  bodies_.erase({entry.progress->order, id});
  entry.progress.reset();
}

void ConnectionTable::forget(std::uint64_t id) {
  const auto found = connections_.find(id);
  if (found == connections_.end()) return;
  auto& entry = found->second;
  stop_waiting(id, entry);
  stop_progress(id, entry);
  if (const auto load = addresses_.find(entry.address); load != addresses_.end()) {
    reweigh(most_open_, entry.address, load->second.open, [&](Queue& open) { open.erase({entry.admitted_at, id}); });
    if (load->second.open.empty()) addresses_.erase(load);
  }
  connections_.erase(found);
}

void ConnectionTable::stop_waiting(std::uint64_t id, Entry& entry) {
  if (!entry.waiting_since) return;
  if (const auto load = addresses_.find(entry.address); load != addresses_.end()) {
    reweigh(most_waiting_, entry.address, load->second.waiting,
            [&](Queue& queue) { queue.erase({*entry.waiting_since, id}); });
  }
  entry.waiting_since.reset();
}

}  // namespace quorvane::net
