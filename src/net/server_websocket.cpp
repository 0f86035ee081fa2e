#include "net/server_websocket.hpp"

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
}  // namespace

asio::awaitable<std::optional<ServerWebSocket::Message>> ServerWebSocket::read(
    std::optional<std::chrono::milliseconds> timeout) {
  auto& lowest = beast::get_lowest_layer(impl_->socket);
  // The stream's timer closes the socket when it fires, which is what a
  // missed deadline should do.
  if (timeout) lowest.expires_after(*timeout);
  auto [error, size] = co_await impl_->socket.async_read(impl_->read_buffer, use_tuple);
  (void)size;
  if (timeout) lowest.expires_never();
  if (error) {
    impl_->read_buffer.clear();
    co_return std::nullopt;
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
  impl_->socket.read_message_max(impl_->trusted_message_bytes);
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
