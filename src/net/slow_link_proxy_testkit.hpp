#pragma once
// For tests: a TCP proxy on 127.0.0.1 in front of a loopback server that acts
// as a poor link. What the server sends goes on at no more than a set rate,
// and the first connection can be cut after a set number of bytes (both sides
// reset, as a receiver that went away half-way); later connections go whole.
// The proxy takes the server's bytes in through a small receive buffer, so a
// server writing a large answer really waits for the slow link.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/loopback_tcp_testkit.hpp"

namespace quorvane::net::testing {

struct SlowLinkSettings {
  std::size_t bytes_per_second = 0;              // 0: as fast as it goes
  std::optional<std::size_t> cut_first_after{};  // downstream bytes of the first connection
};

class SlowLinkProxy {
 public:
  SlowLinkProxy(std::uint16_t upstream_port, SlowLinkSettings settings)
      : upstream_port_(upstream_port), settings_(settings), acceptor_([this](int client) { accepted(client); }) {}
  SlowLinkProxy(const SlowLinkProxy&) = delete;
  SlowLinkProxy& operator=(const SlowLinkProxy&) = delete;
  ~SlowLinkProxy() {
    stopping_ = true;
    acceptor_.stop();
    {
      const std::scoped_lock lock(mutex_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& relay : relays_) relay.join();
  }

  std::uint16_t port() const { return acceptor_.port(); }
  int cuts() const { return cuts_.load(); }

 private:
  static constexpr int kSmallReceiveBuffer = 32 * 1024;

  void accepted(int client) {
    const int server = connect_to_loopback(upstream_port_, kSmallReceiveBuffer);
    if (server < 0) {
      ::close(client);
      return;
    }
    const std::scoped_lock lock(mutex_);
    const bool first = accepted_++ == 0;
    const std::optional<std::size_t> cut = first ? settings_.cut_first_after : std::nullopt;
    open_fds_.push_back(client);
    open_fds_.push_back(server);
    relays_.emplace_back([this, client, server, cut] { relay(client, server, cut); });
  }

  // Carries one connection both ways until either side ends, the cut, or the stop.
  void relay(int client, int server, std::optional<std::size_t> cut_after) {
    std::array<char, 16 * 1024> buffer{};
    std::array<pollfd, 2> waiting{pollfd{client, POLLIN, 0}, pollfd{server, POLLIN, 0}};
    const auto start = std::chrono::steady_clock::now();
    std::size_t forwarded = 0;
    bool cut = false;
    while (!stopping_ && !cut) {
      if (::poll(waiting.data(), waiting.size(), 20) <= 0) continue;
      if (waiting[0].revents != 0) {
        const ssize_t got = ::recv(client, buffer.data(), buffer.size(), 0);
        if (got <= 0 || ::send(server, buffer.data(), static_cast<std::size_t>(got), MSG_NOSIGNAL) < 0) break;
      }
      if (waiting[1].revents != 0) {
        std::size_t wanted = buffer.size();
        if (cut_after) wanted = std::min(wanted, *cut_after - forwarded);
        const ssize_t got = ::recv(server, buffer.data(), wanted, 0);
        if (got <= 0 || ::send(client, buffer.data(), static_cast<std::size_t>(got), MSG_NOSIGNAL) < 0) break;
        forwarded += static_cast<std::size_t>(got);
        cut = cut_after && forwarded >= *cut_after;
        if (settings_.bytes_per_second > 0) {
          // Holds the link's pace: the bytes so far may not arrive sooner.
          std::this_thread::sleep_until(start +
                                        std::chrono::microseconds(forwarded * 1'000'000 / settings_.bytes_per_second));
        }
      }
    }
    if (cut) {
      ++cuts_;
      // Closing with a zero linger resets both sides at once.
      const linger reset{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
      ::setsockopt(server, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    const std::scoped_lock lock(mutex_);
    std::erase_if(open_fds_, [&](int fd) { return fd == client || fd == server; });
    ::close(client);
    ::close(server);
  }

  std::uint16_t upstream_port_;
  SlowLinkSettings settings_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> cuts_{0};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<std::thread> relays_;
  LoopbackAcceptor acceptor_;  // last: it calls in as soon as it is built
};

}  // namespace quorvane::net::testing
