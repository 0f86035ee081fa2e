#pragma once
// For tests: a TCP proxy on 127.0.0.1 in front of a loopback server. It
// forwards both ways until armed; then the next bytes the server sends
// towards the client arrive all but the last one and both connections close,
// as a server that goes away in the middle of a frame. Later connections are
// forwarded whole again. Muted, the connections open now stay open but carry
// nothing more either way, as a path that died without a word; later ones
// are forwarded. Down, it takes new connections and closes them at once, as
// a road that is gone, until it is up again.

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/loopback_tcp_testkit.hpp"

namespace quorvane::app::testing {

class CuttingProxy {
 public:
  explicit CuttingProxy(std::uint16_t upstream_port)
      : upstream_port_(upstream_port), acceptor_([this](int client) { accepted(client); }) {}
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;
  ~CuttingProxy() {
    stopping_ = true;
    acceptor_.stop();
    {
      const std::scoped_lock lock(mutex_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& pump : pumps_) pump.join();
    for (int fd : open_fds_) ::close(fd);
  }

  std::uint16_t port() const { return acceptor_.port(); }
  void cut_next_downstream() { armed_ = true; }
  void mute_open_connections() { muted_below_ = accepted_.load(); }
  void set_down(bool down) { down_ = down; }
  int cuts() const { return cuts_.load(); }

 private:
  bool readable(int fd) const { return net::testing::readable_unless_stopped(fd, stopping_); }

  void accepted(int client) {
    if (down_) {
      ::close(client);
      return;
    }
    const int server = net::testing::connect_to_loopback(upstream_port_);
    if (server < 0) {
      ::close(client);
      return;
    }
    const std::scoped_lock lock(mutex_);
    const int index = accepted_++;
    open_fds_.push_back(client);
    open_fds_.push_back(server);
    pumps_.emplace_back([this, client, server, index] { pump(client, server, false, index); });
    pumps_.emplace_back([this, client, server, index] { pump(server, client, true, index); });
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
  std::atomic<bool> stopping_{false};
  std::atomic<bool> armed_{false};
  std::atomic<bool> down_{false};
  std::atomic<int> cuts_{0};
  std::atomic<int> accepted_{0};
  std::atomic<int> muted_below_{0};
  std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<std::thread> pumps_;
  net::testing::LoopbackAcceptor acceptor_;  // last: it calls in as soon as it is built
};

}  // namespace quorvane::app::testing
