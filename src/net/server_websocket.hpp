#pragma once
// A WebSocket connection accepted by the HTTP server on a WebSocket route.
// A cheap handle: copies share the one connection, so a reading task and a
// writing task can each hold one. Every operation must run on `executor()`
// (the connection's strand); at most one read and one write may be pending
// at a time.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quorvane::net {

class ServerWebSocket {
 public:
  // `TooLarge`: a message past the limit the route reads past; its data is
  // dropped, and the connection goes on.
  enum class MessageKind { Text, Binary, TooLarge };
  struct Message {
    MessageKind kind = MessageKind::Text;
    std::string data;
  };

  // The next data message. None when the connection ended, failed, went over
  // its message size limit, or `timeout` passed first (the connection is then
  // closed). Protocol pings and the closing handshake are answered inside.
  // Give a timeout only while no write is pending (the stream has one timer).
  boost::asio::awaitable<std::optional<Message>> read(std::optional<std::chrono::milliseconds> timeout = {});

  // Sends one text message and waits until it is flushed; false on failure.
  boost::asio::awaitable<bool> write_text(std::string text);

  // While held, the messages written are kept back in the kernel and go out
  // together in as few TCP segments as they fit (or within 200 ms), instead
  // of one segment and one wake-up of the peer each. Releasing sends them
  // at once. For a writer that knows more messages follow: hold before
  // writing a run of them, release once the run ends. Does nothing where
  // the system cannot do it.
  void hold_writes(bool held);

  // The peer has proved itself: the route's full message limit applies from
  // the next read on, and the connection is no longer closed to make room
  // for others. Does nothing on a route that trusts from the upgrade on.
  void trust();

  // Drops the connection without a closing handshake; pending and later
  // reads and writes fail. Callable from any thread, idempotent.
  void close() const;

  // The connection's strand: run every task that uses this socket on it.
  const boost::asio::any_io_executor& executor() const;
  // The peer's IP address as text.
  const std::string& remote_address() const;

  struct Impl;
  explicit ServerWebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvane::net
