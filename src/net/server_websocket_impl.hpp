#pragma once
// Inside of `ServerWebSocket`, shared by the HTTP server that accepts the
// connection and the handle's own operations. Not for other callers.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/server_websocket.hpp"

namespace quorvane::net {

struct ServerWebSocket::Impl {
  Impl(boost::beast::tcp_stream stream, std::string remote)
      : socket(std::move(stream)), executor(socket.get_executor()), remote_address(std::move(remote)) {}

  boost::beast::websocket::stream<boost::beast::tcp_stream> socket;  // used on `executor` only
  boost::asio::any_io_executor executor;
  std::string remote_address;
  boost::beast::flat_buffer read_buffer;
  bool writes_held = false;  // used on `executor` only
  // Set by the server on a route that trusts only once told; used on `executor`.
  std::size_t trusted_message_bytes = 0;
  std::function<void()> on_trusted;
  // Set by the server from the route's limits; once trusted, messages up to
  // this long are read past instead of ending the connection.
  std::optional<std::size_t> skipped_message_bytes;
  bool skipping = false;  // used on `executor` only
};

}  // namespace quorvane::net
