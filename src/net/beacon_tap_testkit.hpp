#pragma once
// For LAN tests: a UDP port on every interface that passes each datagram it
// gets on to 127.0.0.1:`onward_port`. A node whose discovery port is the
// tap's cannot bind it, so it hears no beacon at all, while the beacons it
// sends there reach the nodes listening on the onward port: discovery works
// one way only, whatever the order the nodes start in.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

#include "net/loopback_tcp_testkit.hpp"

namespace quorvane::net::testing {

class BeaconTap {
 public:
  explicit BeaconTap(std::uint16_t onward_port) : onward_(loopback_address(onward_port)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      const int error = errno;
      if (fd_ >= 0) ::close(fd_);
      throw std::system_error(error, std::generic_category(), "beacon tap");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      std::array<char, 4096> datagram{};
      while (readable_unless_stopped(fd_, stopping_)) {
        const ssize_t got = ::recv(fd_, datagram.data(), datagram.size(), 0);
        if (got > 0) {
          ::sendto(fd_, datagram.data(), static_cast<std::size_t>(got), 0,
                   reinterpret_cast<const sockaddr*>(&onward_), sizeof(onward_));
        }
      }
    });
  }
  BeaconTap(const BeaconTap&) = delete;
  BeaconTap& operator=(const BeaconTap&) = delete;
  ~BeaconTap() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }

 private:
  sockaddr_in onward_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;  // last: it runs as soon as it is built
};

}  // namespace quorvane::net::testing
