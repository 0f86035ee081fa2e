#include "shell/bridge/page_connections.hpp"

#include <vector>

#include "shell/page_call.hpp"

namespace quorvane::shell {

void Outbox::push(std::string message) {
  const auto size = message.size();
  if (queued_bytes_.fetch_add(size) + size > max_queued_bytes_) {
    socket_.close();
    return;
  }
  if (!queue_.send(std::move(message))) queued_bytes_.fetch_sub(size);
}

void PageConnections::emit(std::string_view name, std::string payload_json) noexcept {
  try {
    std::vector<std::shared_ptr<Outbox>> targets;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, outbox] : pages_) targets.push_back(outbox);
    }
    if (targets.empty()) return;
    const auto message = event_message(name, payload_json);
    for (const auto& outbox : targets) outbox->push(message);
  } catch (...) {
    // Emitting never fails its caller; a page that misses an event reloads.
  }
}

std::uint64_t PageConnections::add(std::shared_ptr<Outbox> outbox) {
  std::lock_guard lock(mutex_);
  const auto id = next_id_++;
  pages_.emplace(id, std::move(outbox));
  return id;
}

void PageConnections::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  pages_.erase(id);
}

std::size_t PageConnections::count() const {
  std::lock_guard lock(mutex_);
  return pages_.size();
}

}  // namespace quorvane::shell
