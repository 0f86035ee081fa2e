#include "net/connection_table.hpp"

#include <cstdint>

namespace quorvane::net {

ConnectionTable::Admission ConnectionTable::admit(std::uint64_t id, const std::string& address) {
  Admission admission;
  const auto load = addresses_.find(address);
  if (load != addresses_.end() && load->second.open >= max_per_address_) {
    if (load->second.waiting.empty()) return admission;
    admission.evicted = load->second.waiting.begin()->second;
  } else if (connections_.size() >= max_connections_) {
    if (heaviest_.empty()) return admission;
    admission.evicted = addresses_.at(std::get<2>(*heaviest_.begin())).waiting.begin()->second;
  }
  if (admission.evicted) forget(*admission.evicted);
  connections_.emplace(id, Entry{address, std::nullopt});
  ++addresses_[address].open;
  set_waiting(id, true);
  admission.admitted = true;
  return admission;
}

void ConnectionTable::set_waiting(std::uint64_t id, bool waiting) {
  const auto found = connections_.find(id);
  if (found == connections_.end()) return;
  auto& entry = found->second;
  if (!waiting) {
    stop_waiting(id, entry);
    return;
  }
  if (entry.waiting_since) return;
  entry.waiting_since = next_order_++;
  auto& load = addresses_[entry.address];
  unweigh(entry.address, load);
  load.waiting.emplace(*entry.waiting_since, id);
  weigh(entry.address, load);
}

void ConnectionTable::forget(std::uint64_t id) {
  const auto found = connections_.find(id);
  if (found == connections_.end()) return;
  stop_waiting(id, found->second);
  const auto load = addresses_.find(found->second.address);
  if (load != addresses_.end() && --load->second.open == 0) addresses_.erase(load);
  connections_.erase(found);
}

void ConnectionTable::stop_waiting(std::uint64_t id, Entry& entry) {
  if (!entry.waiting_since) return;
  if (const auto load = addresses_.find(entry.address); load != addresses_.end()) {
    unweigh(entry.address, load->second);
    load->second.waiting.erase({*entry.waiting_since, id});
    weigh(entry.address, load->second);
  }
  entry.waiting_since.reset();
}

void ConnectionTable::unweigh(const std::string& address, const AddressLoad& load) {
  if (load.waiting.empty()) return;
  heaviest_.erase({SIZE_MAX - load.waiting.size(), load.waiting.begin()->first, address});
}

void ConnectionTable::weigh(const std::string& address, const AddressLoad& load) {
  if (load.waiting.empty()) return;
  heaviest_.emplace(SIZE_MAX - load.waiting.size(), load.waiting.begin()->first, address);
}

}  // namespace quorvane::net
