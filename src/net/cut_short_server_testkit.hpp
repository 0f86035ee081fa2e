#pragma once
// For tests: a one-connection HTTP server on 127.0.0.1 that promises a body
// of `promised` bytes, sends `sent` of them and hangs up, as a sender that
// goes away half-way through a download. Header-only, so any test binary
// can use it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace quorvane::net::testing {

class CutShortServer {
 public:
  CutShortServer(std::size_t promised, std::size_t sent) : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    const std::string answer =
        fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
                    promised) +
        std::string(sent, '{');
    serving_ = std::thread([listener = listener_, answer] {
      const int connection = ::accept(listener, nullptr, nullptr);
      if (connection < 0) return;
      char request[4096];
      static_cast<void>(::recv(connection, request, sizeof request, 0));
      static_cast<void>(::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL));
      ::close(connection);
    });
  }
  CutShortServer(const CutShortServer&) = delete;
  CutShortServer& operator=(const CutShortServer&) = delete;
  ~CutShortServer() {
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);  // ends an accept that nobody answered
    if (serving_.joinable()) serving_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  // 0 when the socket could not be set up.
  std::uint16_t port() const { return port_; }

 private:
  int listener_;
  std::uint16_t port_ = 0;
  std::thread serving_;
};

}  // namespace quorvane::net::testing
