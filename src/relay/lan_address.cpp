#include "relay/lan_address.hpp"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace quorvane::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// A documentation-range address: connecting a UDP socket to it only selects
// the route and the local address; no datagram goes out.
constexpr std::string_view kProbeDestination = "192.0.2.1";
constexpr unsigned short kProbePort = 80;

}  // namespace

std::optional<std::string> detect_lan_ipv4() {
  boost::system::error_code error;
  const auto destination = asio::ip::make_address_v4(kProbeDestination, error);
  asio::io_context context;
  udp::socket socket(context);
  if (!error) {
    socket.open(udp::v4(), error);
  }
  if (!error) {
    socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), error);
  }
  if (!error) {
    socket.connect(udp::endpoint(destination, kProbePort), error);
  }
  udp::endpoint local;
  if (!error) {
    local = socket.local_endpoint(error);
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  if (error || !local.address().is_v4()) {
    return std::nullopt;
  }
  const auto address = local.address().to_v4();
  if (address.is_unspecified() || address.to_bytes()[0] == 127) {
    return std::nullopt;
  }
  return address.to_string();
}

std::optional<std::string> lan_url_for_port(std::uint16_t port) {
  auto address = detect_lan_ipv4();
  if (!address) {
    return std::nullopt;
  }
  return fmt::format("http://{}:{}", *address, port);
}

}  // namespace quorvane::relay
