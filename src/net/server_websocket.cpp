#include "net/server_websocket.hpp"

#include <expected>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/socket_option.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "net/server_websocket_impl.hpp"

namespace quorvane::net {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kKeptReadCapacity = 64 * 1024;
constexpr std::size_t kReadStep = 64 * 1024;  // most bytes one piece of a message adds

// Reads one message piece by piece; past `limit` bytes its data is dropped
// as it comes, and the result is false (read to its end, but too large).
asio::awaitable<std::expected<bool, beast::error_code>> read_within(ServerWebSocket::Impl& impl, std::size_t limit) {
  std::size_t seen = 0;
  do {
    auto [error, size] = co_await impl.socket.async_read_some(impl.read_buffer, kReadStep, use_tuple);
    if (error) {
      co_return std::unexpected(error);
    }
    seen += size;
    if (seen > limit) {
      impl.read_buffer.consume(impl.read_buffer.size());
    }
  } while (!impl.socket.is_message_done());
  co_return seen <= limit;
}

}  // namespace

asio::awaitable<std::optional<ServerWebSocket::Message>> ServerWebSocket::read(
    std::optional<std::chrono::milliseconds> timeout) {
  auto& lowest = beast::get_lowest_layer(impl_->socket);
  // The stream's timer closes the socket when it fires, which is what a
  // missed deadline should do.
  if (timeout) lowest.expires_after(*timeout);
  std::expected<bool, beast::error_code> within = true;
  if (impl_->skipping) {
    within = co_await read_within(*impl_, impl_->trusted_message_bytes);
  } else {
    auto [error, size] = co_await impl_->socket.async_read(impl_->read_buffer, use_tuple);
    (void)size;
    if (error) within = std::unexpected(error);
  }
  if (timeout) lowest.expires_never();
  if (!within) {
    impl_->read_buffer.clear();
    co_return std::nullopt;
  }
  if (!*within) {
    impl_->read_buffer.clear();
    impl_->read_buffer.shrink_to_fit();
    co_return Message{MessageKind::TooLarge, {}};
  }
  Message message{impl_->socket.got_text() ? MessageKind::Text : MessageKind::Binary,
                  beast::buffers_to_string(impl_->read_buffer.data())};
  impl_->read_buffer.consume(impl_->read_buffer.size());
  // One large message must not keep its room for the life of the session.
  if (impl_->read_buffer.capacity() > kKeptReadCapacity) impl_->read_buffer.shrink_to_fit();
  co_return message;
}

void ServerWebSocket::trust() {
  if (!impl_->on_trusted) return;
  impl_->skipping = impl_->skipped_message_bytes.has_value();
  impl_->socket.read_message_max(impl_->skipped_message_bytes.value_or(impl_->trusted_message_bytes));
  auto trusted = std::move(impl_->on_trusted);
  impl_->on_trusted = nullptr;
  trusted();
}

asio::awaitable<bool> ServerWebSocket::write_text(std::string text) {
  impl_->socket.text(true);
  auto [error, size] = co_await impl_->socket.async_write(asio::buffer(text), use_tuple);
  co_return !error;
}

void ServerWebSocket::hold_writes(bool held) {
#ifdef TCP_CORK
  if (impl_->writes_held == held) return;
  impl_->writes_held = held;
  using Cork = asio::detail::socket_option::boolean<IPPROTO_TCP, TCP_CORK>;
  boost::system::error_code ignored;  // a socket that refuses just sends at once
  beast::get_lowest_layer(impl_->socket).socket().set_option(Cork(held), ignored);
#else
  (void)held;
#endif
}

void ServerWebSocket::close() const {
  asio::dispatch(impl_->executor, [impl = impl_] { beast::get_lowest_layer(impl->socket).close(); });
}

const asio::any_io_executor& ServerWebSocket::executor() const { return impl_->executor; }

const std::string& ServerWebSocket::remote_address() const { return impl_->remote_address; }

}  // namespace quorvane::net
