#pragma once
// The loopback bridge: the page served over HTTP on 127.0.0.1 with the same
// page object as the window, its calls and events over a WebSocket. A person
// (or a test) opens the printed address in a browser once: its one-time token
// is exchanged for an HttpOnly, SameSite=Strict cookie that guards the page's
// files, and for a session secret handed to the page in the address's fragment,
// which the page keeps in its own origin's session storage. Browsers send the
// cookie to every port of 127.0.0.1, so it proves nothing on its own: a page
// connection is served only once its first message is that secret. Host and
// Origin must name the bridge itself (no DNS rebinding, no foreign page).

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "app/page_link.hpp"
#include "shell/app_context.hpp"
#include "shell/attachment_route.hpp"
#include "shell/bridge/page_connections.hpp"
#include "shell/page_call.hpp"

namespace quorvane::shell {

// Takes one call of a page; called on an I/O thread, so it must not block:
// it hands the call on and answers through the responder later.
using CallHandler = std::function<void(PageCall call, app::Responder responder)>;

// Largest request head the bridge takes: the browser adds every cookie set
// for 127.0.0.1, by pages on any port.
inline constexpr std::size_t kBridgeHeadLimit = 64 * 1024;

struct BridgeLimits {
  std::size_t max_message_bytes = 16 * 1024 * 1024;  // one call (attachments travel as Base64)
  // Answers and events not yet written, across every connection of the session.
  std::size_t max_queued_bytes = 64 * 1024 * 1024;
  // How long a new connection may take to send the session secret.
  std::chrono::milliseconds proof_timeout{5'000};
  // Attachment reads answered at once; more are refused (503) until one ends
  // or its page hangs up. A browser opens six connections to one host, so the
  // page hardly meets it, and asks again when it does.
  std::size_t max_attachment_reads = 16;
};

class BridgeServer {
 public:
  // Listens on 127.0.0.1:`port` (0: any free port) and serves on `executor`;
  // the page's calls go to `calls`, its attachment fetches to `attachments`,
  // which only a document of the bridge's own origin with the session cookie
  // and the page's secret may make. The error is the listener's.
  static std::expected<std::unique_ptr<BridgeServer>, std::string> start(const boost::asio::any_io_executor& executor,
                                                                         const AppContext& context,
                                                                         std::shared_ptr<PageConnections> pages,
                                                                         CallHandler calls, AttachmentReader attachments,
                                                                         BridgeLimits limits = {},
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
