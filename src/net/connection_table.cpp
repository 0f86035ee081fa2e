#include "net/connection_table.hpp"

#include <algorithm>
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
  if (connections_.size() >= max_connections_) {
    const auto load = addresses_.find(address);
    admission.evicted = make_room(address, load == addresses_.end() ? 0 : load->second.open.size(), now);
    if (!admission.evicted) return admission;
    forget(*admission.evicted);
  }
  const std::uint64_t order = next_order_++;
  connections_.emplace(id, Entry{.address = address,
                                 .admitted_at = order,
                                 .came = now,
                                 .in_grace = grace_.count() > 0,
                                 .idle = false,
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

const ConnectionTable::AddressLoad* ConnectionTable::first_other(const Ranking& ranking,
                                                                 const std::string& newcomer_address) const {
  for (auto weight = ranking.begin(); weight != ranking.end(); ++weight) {
    if (std::get<3>(*weight) != newcomer_address) return &addresses_.at(std::get<3>(*weight));
  }
  return nullptr;
}

std::optional<std::uint64_t> ConnectionTable::make_room(const std::string& newcomer_address,
                                                        std::size_t newcomer_address_open,
                                                        Clock::time_point now) const {
  // An address whose handshakes the grace spares, more of them than its
  // sessions that proved themselves (beyond one), takes no one's place for
  // yet another: else an attacker's addresses take each other's places as
  // fast as they are made, before an honest newcomer can.
  const auto own = addresses_.find(newcomer_address);
  const bool takes_from_others =
      own == addresses_.end() || own->second.new_proving <= std::max<std::size_t>(1, proven(own->second));
  // Taking the place of an address holding as many as the newcomer's or
  // fewer only moves the crowding onto those who came with less; taking one
  // of its own address cuts a colleague to let in another.
  const auto fair = [&](std::uint64_t victim) {
    return takes_from_others && connections_.at(victim).address != newcomer_address &&
           open_of(victim) > newcomer_address_open;
  };
  // The grace spares the connections of an address holding at most one more
  // than the newcomer's, as an honest newcomer's, and those whose head came
  // of an address within its share, as colleagues' handshakes behind one
  // address; an address that opened more than its share at once, or many
  // that sent nothing yet, still gives way while they are new.
  const auto may_go = [&](std::uint64_t victim) {
    if (!fair(victim)) return false;
    const auto& entry = connections_.at(victim);
    if (!spared(entry)) return true;
    const auto held = open_of(victim);
    if (held <= newcomer_address_open + 1) return false;
    return !entry.head_came || held > address_share_;
  };
  if (!bodies_.empty()) {
    const auto oldest = bodies_.begin()->second;
    if (connections_.at(oldest).progress->at + stall_ <= now && may_go(oldest)) return oldest;
  }
  if (const auto* most_waiting = first_other(most_waiting_, newcomer_address)) {
    if (const auto waiting = most_waiting->waiting.begin()->second; fair(waiting)) return waiting;
  }
  // Idle between two requests, a connection of the newcomer's own address
  // costs nothing to close: its client opens another when it needs one.
  if (own != addresses_.end() && !own->second.idle.empty()) {
    return own->second.idle.begin()->second;
  }
  // More new connections silent than one address is owed are a flood, not a
  // few newcomers: the oldest of them gives way, or the flood would keep
  // every newcomer out. It goes before any whose head came: that one is on
  // its way to be served or trusted, as an honest crowd arriving at once
  // soon is.
  if (silent_in_grace_.size() >= address_share_ && fair(silent_in_grace_.begin()->second)) {
    return silent_in_grace_.begin()->second;
  }
  if (const auto* busiest = first_other(most_open_, newcomer_address)) {
    if (const auto waiting = oldest_waiting(*busiest); waiting && may_go(*waiting)) return waiting;
    // Live connections give way only so that an address gets its share,
    // and only from an address holding more than its own share.
    const auto oldest = busiest->open.begin()->second;
    if (newcomer_address_open < address_share_ && busiest->open.size() > address_share_ && may_go(oldest)) {
      return oldest;
    }
  }
  return std::nullopt;
}

void ConnectionTable::set_waiting(std::uint64_t id, bool waiting) {
  const auto found = connections_.find(id);
  if (found == connections_.end()) return;
  auto& entry = found->second;
  stop_progress(id, entry);
  stop_idle(id, entry);
  if (!waiting) {
    stop_waiting(id, entry);
    entry.head_came = true;
    return;
  }
  if (entry.waiting_since) return;
  entry.waiting_since = next_order_++;
  note_waiting(id, entry);
}

void ConnectionTable::set_idle(std::uint64_t id) {
  set_waiting(id, true);
  const auto found = connections_.find(id);
  if (found == connections_.end()) return;
  auto& entry = found->second;
  entry.idle = true;
  addresses_.at(entry.address).idle.emplace(*entry.waiting_since, id);
}

void ConnectionTable::stop_idle(std::uint64_t id, Entry& entry) {
  if (!entry.idle) return;
  entry.idle = false;
  addresses_.at(entry.address).idle.erase({*entry.waiting_since, id});
}

void ConnectionTable::note_waiting(std::uint64_t id, const Entry& entry) {
  const std::pair key{*entry.waiting_since, id};
  if (entry.in_grace) {
    auto& load = addresses_.at(entry.address);
    load.new_waiting.insert(key);
    if (entry.head_came) {
      ++load.new_proving;
    } else {
      silent_in_grace_.insert(key);
    }
    return;
  }
  change_load(entry.address, [&](AddressLoad& load) { load.waiting.insert(key); });
}

void ConnectionTable::forget_waiting(std::uint64_t id, const Entry& entry) {
  const std::pair key{*entry.waiting_since, id};
  const auto load = addresses_.find(entry.address);
  if (entry.in_grace) {
    silent_in_grace_.erase(key);
    if (load != addresses_.end() && load->second.new_waiting.erase(key) > 0 && entry.head_came) {
      --load->second.new_proving;
    }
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
  entry.head_came = true;
  entry.progress = Progress{.order = next_order_++, .at = now};
  bodies_.emplace(entry.progress->order, id);
  ++addresses_.at(entry.address).bodies;
}

void ConnectionTable::stop_progress(std::uint64_t id, Entry& entry) {
  if (!entry.progress) return;
  bodies_.erase({entry.progress->order, id});
  entry.progress.reset();
  --addresses_.at(entry.address).bodies;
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
  stop_idle(id, entry);
  forget_waiting(id, entry);
  entry.waiting_since.reset();
}

}  // namespace quorvane::net
