#pragma once
// The pages connected to the loopback bridge, each with an outbox of messages
// waiting to be written to its WebSocket. Events go to every page; a page that
// lets too much pile up is disconnected rather than allowed to grow memory.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/page_link.hpp"
#include "common/unbounded_queue.hpp"
#include "net/server_websocket.hpp"

namespace quorvane::shell {

// One page's messages on their way out. `nullopt` in the queue ends the writer.
class Outbox {
 public:
  using Queue = UnboundedSender<std::optional<std::string>>;

  Outbox(Queue queue, net::ServerWebSocket socket, std::size_t max_queued_bytes)
      : queue_(std::move(queue)), socket_(std::move(socket)), max_queued_bytes_(max_queued_bytes) {}

  // Queues one message; any thread. Past the byte cap the page is dropped.
  void push(std::string message);
  // The writer wrote `bytes` of what was queued.
  void written(std::size_t bytes) { queued_bytes_.fetch_sub(bytes); }
  // No more messages: the writer stops after what is queued.
  void finish() { queue_.send(std::nullopt); }

 private:
  Queue queue_;
  net::ServerWebSocket socket_;
  std::size_t max_queued_bytes_;
  std::atomic<std::size_t> queued_bytes_{0};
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
