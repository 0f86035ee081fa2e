#include "app/embedded_relay.hpp"

#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quorvane::app {

std::expected<EmbeddedRelayUrls, std::string> start_embedded_relay_server(
    AppState& state, const boost::asio::any_io_executor& executor, std::uint16_t port,
    std::optional<std::string> access_token, const EmbeddedRelaySettings& settings) {
  // Two overlapping starts would each store a handle; holding this for the
  // whole start keeps exactly one relay. Binding never waits on the network.
  std::lock_guard serial(state.embedded_relay_starts);
  state.stop_embedded_relay_server();

  const std::string bind_address = fmt::format("{}:{}", settings.bind_host, port);
  std::optional<std::string_view> token;
  if (access_token) {
    token = *access_token;
  }
  auto running = relay::start_relay_server(executor, bind_address, state.embedded_relay_db(), token, settings.server);
  if (!running) {
    return std::unexpected(fmt::format("Failed to start embedded relay on port {}: {}", port, running.error().to_string()));
  }

  EmbeddedRelayUrls urls{.loopback_url = fmt::format("http://127.0.0.1:{}", running->port()),
                         .lan_url = running->lan_url()};
  state.log(fmt::format("In-app Zero-Knowledge Server started at {} (LAN: {})", urls.loopback_url,
                        urls.lan_url.value_or("n/a")));
  if (auto slot = state.embedded_relay.lock()) {
    **slot = std::move(*running);
  }
  // A poisoned member keeps nothing: the handle stops the relay as it goes.
  return urls;
}

}  // namespace quorvane::app
