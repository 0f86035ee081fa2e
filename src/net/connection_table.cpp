#include "net/connection_table.hpp"

#include <cstdint>

namespace quorvane::net {

template <class Change>
void ConnectionTable::change_load(const std::string& address, Change&& change) {
  auto& load = addresses_[address];
  const auto by_open = [&]() -> Weight {
    return {SIZE_MAX - load.open.size(), 0, load.open.begin()->first, address};
  };
  const auto by_waiting = [&]() -> Weight {
    return {SIZE_MAX - load.waiting.size(), SIZE_MAX - load.open.size(), load.waiting.begin()->first, address};
  };
  if (!load.open.empty()) most_open_.erase(by_open());
  if (!load.waiting.empty()) most_waiting_.erase(by_waiting());
  change(load);
  if (!load.open.empty()) most_open_.insert(by_open());
  if (!load.waiting.empty()) most_waiting_.insert(by_waiting());
}

ConnectionTable::Admission ConnectionTable::admit(std::uint64_t id, const std::string& address,
                                                  Clock::time_point now) {
  Admission admission;
  end_graces(now);
  const auto load = addresses_.find(address);
  const std::size_t own_open = load == addresses_.end() ? 0 : load->second.open.size();
  if (own_open >= max_per_address_) {
    admission.evicted = oldest_waiting(load->second);
    if (!admission.evicted) return admission;
  } else if (connections_.size() >= max_connections_) {
    admission.evicted = make_room(address, own_open, now);
    if (!admission.evicted) return admission;
  }
  if (admission.evicted) forget(*admission.evicted);
  const std::uint64_t order = next_order_++;
  connections_.emplace(id, Entry{.address = address,
                                 .admitted_at = order,
                                 .came = now,
                                 .in_grace = grace_.count() > 0,
                                 .waiting_since = std::nullopt,
                                 .progress = std::nullopt});
  if (grace_.count() > 0) in_grace_.emplace(order, id);
  change_load(address, [&](AddressLoad& held) { held.open.emplace(order, id); });
  set_waiting(id, true);
  admission.admitted = true;
  return admission;
}

void ConnectionTable::end_graces(Clock::time_point now) {
  while (!in_grace_.empty()) {
    const auto id = in_grace_.begin()->second;
    auto& entry = connections_.at(id);
    if (entry.came + grace_ > now) return;
    in_grace_.erase(in_grace_.begin());
    if (entry.waiting_since) {
      forget_waiting(id, entry);
      entry.in_grace = false;
      note_waiting(id, entry);
    }
  }
}

std::optional<std::uint64_t> ConnectionTable::make_room(const std::string& newcomer_address,
                                                        std::size_t newcomer_address_open,
                                                        Clock::time_point now) const {
  // A newcomer takes the place of its own address or of one holding more:
  // taking that of an address holding as many or fewer only moves the
  // crowding, onto those who came with less.
  const auto fair = [&](std::uint64_t victim) {
    const auto& address = connections_.at(victim).address;
    return address == newcomer_address || addresses_.at(address).open.size() > newcomer_address_open;
  };
  // The grace spares the connections of an address holding at most one more
  // than the newcomer's, as an honest newcomer's does, but not from the
  // newcomer's own; one that opened many at once still gives way while
  // they are new.
  const auto crowded = [&](const std::string& address) {
    return address == newcomer_address || addresses_.at(address).open.size() > newcomer_address_open + 1;
  };
  bool passed_over = !waiting_in_grace_.empty();
  const auto may_go = [&](std::uint64_t victim) {
    const auto& entry = connections_.at(victim);
    if (spared(entry) && !crowded(entry.address)) {
      passed_over = true;
      return false;
    }
    return fair(victim);
  };
  if (!bodies_.empty()) {
    const auto oldest = bodies_.begin()->second;
    if (connections_.at(oldest).progress->at + stall_ <= now && may_go(oldest)) return oldest;
  }
  if (!most_waiting_.empty()) {
    const auto waiting = addresses_.at(std::get<3>(*most_waiting_.begin())).waiting.begin()->second;
    if (fair(waiting)) return waiting;
    // Else the newcomer's own address gives way first, if anything of its waits.
    if (const auto own = addresses_.find(newcomer_address); own != addresses_.end() && !own->second.waiting.empty()) {
      return own->second.waiting.begin()->second;
    }
  }
  // Past here those who proved something give way. While newcomers are
  // spared, only an address holding two more than the newcomer's does: else
  // a flood of fresh connections from many addresses would push out, one by
  // one, the uploads and sessions of addresses holding one each.
  const auto may_go_instead = [&](std::uint64_t victim) {
    return may_go(victim) && (!passed_over || crowded(connections_.at(victim).address));
  };
  if (!bodies_.empty() && may_go_instead(bodies_.begin()->second)) return bodies_.begin()->second;
  if (most_open_.empty()) return std::nullopt;
  // Within the busiest address too, one that waits goes before one that
  // proved itself.
  const auto& busiest = addresses_.at(std::get<3>(*most_open_.begin()));
  const auto victim = oldest_waiting(busiest).value_or(busiest.open.begin()->second);
  if (may_go_instead(victim)) return victim;
  // The newcomer's own address gives way before others' new ones.
  if (const auto own = addresses_.find(newcomer_address);
      own != addresses_.end() && !own->second.new_waiting.empty()) {
    return own->second.new_waiting.begin()->second;
  }
  // More new connections waiting than one address may hold are a flood, not
  // a few newcomers: the oldest of them gives way, as if none were new, or
  // that of the busiest address, or the flood would keep every newcomer out.
  if (waiting_in_grace_.size() >= max_per_address_) {
    if (fair(waiting_in_grace_.begin()->second)) return waiting_in_grace_.begin()->second;
    if (spared(connections_.at(victim)) && fair(victim)) return victim;
  }
  return std::nullopt;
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
  note_waiting(id, entry);
}

void ConnectionTable::note_waiting(std::uint64_t id, const Entry& entry) {
  const std::pair key{*entry.waiting_since, id};
  if (entry.in_grace) {
    waiting_in_grace_.insert(key);
    addresses_.at(entry.address).new_waiting.insert(key);
    return;
  }
  change_load(entry.address, [&](AddressLoad& load) { load.waiting.insert(key); });
}

void ConnectionTable::forget_waiting(std::uint64_t id, const Entry& entry) {
  const std::pair key{*entry.waiting_since, id};
  const auto load = addresses_.find(entry.address);
  if (entry.in_grace) {
    waiting_in_grace_.erase(key);
    if (load != addresses_.end()) load->second.new_waiting.erase(key);
  } else if (load != addresses_.end()) {
    change_load(entry.address, [&](AddressLoad& held) { held.waiting.erase(key); });
  }
}

std::optional<std::uint64_t> ConnectionTable::oldest_waiting(const AddressLoad& load) {
  if (!load.waiting.empty()) return load.waiting.begin()->second;
  if (!load.new_waiting.empty()) return load.new_waiting.begin()->second;
  return std::nullopt;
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
  if (entry.in_grace) in_grace_.erase({entry.admitted_at, id});
  if (const auto load = addresses_.find(entry.address); load != addresses_.end()) {
    change_load(entry.address, [&](AddressLoad& held) { held.open.erase({entry.admitted_at, id}); });
    if (load->second.open.empty()) addresses_.erase(load);
  }
  connections_.erase(found);
}

void ConnectionTable::stop_waiting(std::uint64_t id, Entry& entry) {
  if (!entry.waiting_since) return;
  forget_waiting(id, entry);
  entry.waiting_since.reset();
}

}  // namespace quorvane::net
