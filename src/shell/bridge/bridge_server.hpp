#pragma once
// The loopback bridge: the page served over HTTP on 127.0.0.1 with the same
// page object as the window, its calls and events over a WebSocket. A person
// (or a test) opens the printed address in a browser once: its one-time token
// is exchanged for an HttpOnly, SameSite=Strict cookie that names this run, and
// every other request without that cookie gets 401 and nothing else. Host and
// Origin must name the bridge itself (no DNS rebinding, no foreign page).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "app/page_link.hpp"
#include "shell/app_context.hpp"
#include "shell/bridge/page_connections.hpp"
#include "shell/page_call.hpp"

namespace quorvane::shell {

// Takes one call of a page; called on an I/O thread, so it must not block:
// it hands the call on and answers through the responder later.
using CallHandler = std::function<void(PageCall call, app::Responder responder)>;

struct BridgeLimits {
  std::size_t max_message_bytes = 16 * 1024 * 1024;  // one call (attachments travel as Base64)
  std::size_t max_queued_bytes = 64 * 1024 * 1024;   // answers and events not yet written to one page
};

class BridgeServer {
 public:
  // Listens on 127.0.0.1:`port` (0: any free port) and serves on `executor`.
  // The error is the listener's.
  static std::expected<std::unique_ptr<BridgeServer>, std::string> start(const boost::asio::any_io_executor& executor,
                                                                         const AppContext& context,
                                                                         std::shared_ptr<PageConnections> pages,
                                                                         CallHandler calls, BridgeLimits limits = {},
                                                                         std::uint16_t port = 0);
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  std::uint16_t port() const;
  // The address to open once: "http://127.0.0.1:{port}/?token={token}".
  std::string url() const;
  // Stops serving and closes the pages' connections. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit BridgeServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with the routes, which outlive a stop briefly
};

}  // namespace quorvane::shell
