#pragma once
// For tests: a TCP proxy on 127.0.0.1 in front of a loopback server that acts
// as a poor link. What the server sends goes on at no more than a set rate,
// and the first connection can be cut after a set number of bytes (both sides
// reset, as a receiver that went away half-way); later connections go whole.
// The proxy takes the server's bytes in through a small receive buffer, so a
// server writing a large answer really waits for the slow link.

#include <netinet/in.h>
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

namespace quorvane::net::testing {

struct SlowLinkSettings {
  std::size_t bytes_per_second = 0;              // 0: as fast as it goes
  std::optional<std::size_t> cut_first_after{};  // downstream bytes of the first connection
};

class SlowLinkProxy {
 public:
  SlowLinkProxy(std::uint16_t upstream_port, SlowLinkSettings settings)
      : upstream_port_(upstream_port), settings_(settings) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 16);
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  SlowLinkProxy(const SlowLinkProxy&) = delete;
  SlowLinkProxy& operator=(const SlowLinkProxy&) = delete;
  ~SlowLinkProxy() {
    stopping_ = true;
    acceptor_.join();
    {
      const std::scoped_lock lock(mutex_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& relay : relays_) relay.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  int cuts() const { return cuts_.load(); }

 private:
  static constexpr int kSmallReceiveBuffer = 32 * 1024;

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
      ::setsockopt(server, SOL_SOCKET, SO_RCVBUF, &kSmallReceiveBuffer, sizeof(kSmallReceiveBuffer));
      const sockaddr_in address = loopback(upstream_port_);
      if (::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      const std::scoped_lock lock(mutex_);
      const bool first = accepted_++ == 0;
      const std::optional<std::size_t> cut = first ? settings_.cut_first_after : std::nullopt;
      open_fds_.push_back(client);
      open_fds_.push_back(server);
      relays_.emplace_back([this, client, server, cut] { relay(client, server, cut); });
    }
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
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> cuts_{0};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

}  // namespace quorvane::net::testing
