#pragma once
// For tests: a TCP proxy on 127.0.0.1 in front of a loopback server. It
// forwards both ways until armed; then the next bytes the server sends
// towards the client arrive all but the last one and both connections close,
// as a server that goes away in the middle of a frame. Later connections are
// forwarded whole again. Muted, the connections open now stay open but carry
// nothing more either way, as a path that died without a word; later ones
// are forwarded.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvane::app::testing {

class CuttingProxy {
 public:
  explicit CuttingProxy(std::uint16_t upstream_port) : upstream_port_(upstream_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 16);
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;
  ~CuttingProxy() {
    stopping_ = true;
    acceptor_.join();
    {
      const std::scoped_lock lock(mutex_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& pump : pumps_) pump.join();
    for (int fd : open_fds_) ::close(fd);
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  void cut_next_downstream() { armed_ = true; }
  void mute_open_connections() { muted_below_ = accepted_.load(); }
  int cuts() const { return cuts_.load(); }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }

  // Waits for the socket to be readable in short steps, so a stop is seen.
  bool readable(int fd) const {
    pollfd waiting{fd, POLLIN, 0};
    while (!stopping_) {
      if (::poll(&waiting, 1, 20) != 0) return true;
    }
    return false;
  }

  void accept_loop() {
    while (readable(listener_)) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in address = loopback(upstream_port_);
      if (::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      const std::scoped_lock lock(mutex_);
      const int index = accepted_++;
      open_fds_.push_back(client);
      open_fds_.push_back(server);
      pumps_.emplace_back([this, client, server, index] { pump(client, server, false, index); });
      pumps_.emplace_back([this, client, server, index] { pump(server, client, true, index); });
    }
  }

  void pump(int from, int to, bool downstream, int index) {
    std::array<char, 16 * 1024> buffer{};
    while (readable(from)) {
      const ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
      if (got <= 0) break;
      if (index < muted_below_.load()) continue;  // read and dropped
      std::size_t forward = static_cast<std::size_t>(got);
      const bool cut = downstream && armed_.exchange(false);
      if (cut) forward -= 1;  // the frame holding the last byte stays incomplete
      if (forward > 0 && ::send(to, buffer.data(), forward, MSG_NOSIGNAL) < 0) break;
      if (cut) {
        ++cuts_;
        break;
      }
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }

  std::uint16_t upstream_port_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> armed_{false};
  std::atomic<int> cuts_{0};
  std::atomic<int> accepted_{0};
  std::atomic<int> muted_below_{0};
  std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

}  // namespace quorvane::app::testing
