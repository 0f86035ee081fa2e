#pragma once
// For tests: what the loopback TCP proxies share. An address on 127.0.0.1, a
// wait for a socket to be readable that notices a stop, a connection to a
// loopback port, and a listener whose accept loop runs on a thread of its own.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

namespace quorvane::net::testing {

inline sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Waits for `fd` to be readable in short steps, so a stop is seen; false once `stopping`.
inline bool readable_unless_stopped(int fd, const std::atomic<bool>& stopping) {
  pollfd waiting{fd, POLLIN, 0};
  while (!stopping) {
    if (::poll(&waiting, 1, 20) != 0) return true;
  }
  return false;
}

// A new socket connected to 127.0.0.1:`port` (with that small a receive
// buffer when given, so the peer's writes wait for the reader); -1 on failure.
inline int connect_to_loopback(std::uint16_t port, std::optional<int> receive_buffer = std::nullopt) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof(*receive_buffer));
  const sockaddr_in address = loopback_address(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Listens on 127.0.0.1 on a port of the system's choice and hands each
// accepted connection to `on_accept`, on its own thread, until stopped.
class LoopbackAcceptor {
 public:
  explicit LoopbackAcceptor(std::function<void(int client)> on_accept) : on_accept_(std::move(on_accept)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback_address(0);
    ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 16);
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (readable_unless_stopped(listener_, stopping_)) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) on_accept_(client);
      }
    });
  }
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;
  ~LoopbackAcceptor() {
    stop();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  // Accepts no more; returns once the accept loop has ended.
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::function<void(int)> on_accept_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace quorvane::net::testing
