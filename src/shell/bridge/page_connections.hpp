#pragma once
// The pages connected to the loopback bridge, each with an outbox of messages
// waiting to be written to its WebSocket. Events go to every page; a page that
// lets too much pile up is disconnected rather than allowed to grow memory.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/page_link.hpp"
#include "common/unbounded_queue.hpp"

namespace quorvane::shell {

// The bytes the outboxes of one session may hold together, so that opening
// more connections does not buy more memory. Any thread.
class QueueBudget {
 public:
  explicit QueueBudget(std::size_t max_bytes) : max_bytes_(max_bytes) {}
  // False, and nothing taken, when `bytes` do not fit.
  bool take(std::size_t bytes);
  void give_back(std::size_t bytes) { used_.fetch_sub(bytes); }
  std::size_t used() const { return used_.load(); }

 private:
  const std::size_t max_bytes_;
  std::atomic<std::size_t> used_{0};
};

// One page's messages on their way out. `nullopt` in the queue ends the writer.
class Outbox {
 public:
  using Queue = UnboundedSender<std::optional<std::string>>;

  // `drop` ends the page's connection; it may be called on any thread.
  Outbox(Queue queue, std::function<void()> drop, std::shared_ptr<QueueBudget> budget)
      : queue_(std::move(queue)), drop_(std::move(drop)), budget_(std::move(budget)) {}

  // Queues one message; any thread. A message the session's budget cannot
  // hold drops this page.
  void push(std::string message);
  // The writer wrote `bytes` of what was queued.
  void written(std::size_t bytes);
  // No more messages: the writer stops after what is queued.
  void finish() { queue_.send(std::nullopt); }
  // The writer has ended: what it left unwritten goes back to the budget, and
  // later messages are dropped.
  void abandon();

 private:
  Queue queue_;
  const std::function<void()> drop_;
  const std::shared_ptr<QueueBudget> budget_;
  std::mutex mutex_;
  bool open_ = true;             // guarded by mutex_
  std::size_t queued_bytes_ = 0;  // guarded by mutex_
};

class PageConnections final : public app::EventEmitter {
 public:
  // Sends the event to every connected page; pages that connect later miss it.
  void emit(std::string_view name, std::string payload_json) noexcept override;

  std::uint64_t add(std::shared_ptr<Outbox> outbox);
  void remove(std::uint64_t id);
  std::size_t count() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<Outbox>> pages_;
  std::uint64_t next_id_ = 1;
};

}  // namespace quorvane::shell
