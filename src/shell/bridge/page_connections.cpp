/*
 * Sends each event to the outboxes registered at that moment, charging queued bytes to a budget
 * they may share. A push reserves its size first; written, abandon or a failed send returns it. A
 * refused reservation loses the message and calls drop_.
 */
#include "shell/bridge/page_connections.hpp"

#include <vector>

#include "shell/page_call.hpp"

namespace quorvane::shell {

bool QueueBudget::take(std::size_t bytes) {
  // Adding before checking keeps racing callers from both taking the last room: at 60 of 100,
  // taking 60 reaches 120 and is undone.
  if (used_.fetch_add(bytes) + bytes <= max_bytes_) return true;
  used_.fetch_sub(bytes);
  return false;
}

void Outbox::push(std::string message) {
  const auto size = message.size();
  std::unique_lock lock(mutex_);
  if (!open_) return;
  if (!budget_->take(size)) {
    // A callback that re-enters this outbox would otherwise block on the held mutex.
    lock.unlock();
    drop_();
    return;
  }
  if (!queue_.send(std::move(message))) {
    budget_->give_back(size);
    return;
  }
  // Counted before unlocking, so written cannot subtract these bytes first.
  queued_bytes_ += size;
}

void Outbox::written(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  queued_bytes_ -= bytes;
  budget_->give_back(bytes);
}

void Outbox::abandon() {
  std::lock_guard lock(mutex_);
  open_ = false;
  budget_->give_back(queued_bytes_);
  queued_bytes_ = 0;
}

void PageConnections::emit(std::string_view name, std::string payload_json) noexcept {
  try {
    std::vector<std::shared_ptr<Outbox>> targets;
    {
      std::lock_guard lock(mutex_);
      // Copied so that push runs without the map's lock, which a drop callback calling remove
      // would need.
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
