#include "net/connection_table.hpp"

namespace quorvane::net {

ConnectionTable::Admission ConnectionTable::admit(std::uint64_t id, const std::string& address) {
  Admission admission;
  const auto load = addresses_.find(address);
  if (load != addresses_.end() && load->second.open >= max_per_address_) {
    if (load->second.waiting.empty()) return admission;
    admission.evicted = load->second.waiting.begin()->second;
  } else if (connections_.size() >= max_connections_) {
    if (waiting_.empty()) return admission;
    admission.evicted = waiting_.begin()->second;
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
  waiting_.emplace(*entry.waiting_since, id);
  addresses_[entry.address].waiting.emplace(*entry.waiting_since, id);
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
  const std::pair key{*entry.waiting_since, id};
  waiting_.erase(key);
  if (const auto load = addresses_.find(entry.address); load != addresses_.end()) load->second.waiting.erase(key);
  entry.waiting_since.reset();
}

}  // namespace quorvane::net
