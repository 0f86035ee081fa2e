#include "relay/lan_address.hpp"

#include <gtest/gtest.h>

namespace quorvane::relay {
namespace {

// The machine decides whether there is a LAN address; either way it is
// never a loopback or unspecified one, and the URL follows it.
TEST(RelayLanAddress, IsNeverLoopbackOrUnspecified) {
  const auto address = detect_lan_ipv4();
  if (address) {
    EXPECT_FALSE(address->starts_with("127."));
    EXPECT_NE(*address, "0.0.0.0");
    EXPECT_EQ(lan_url_for_port(49160), "http://" + *address + ":49160");
  } else {
    EXPECT_EQ(lan_url_for_port(49160), std::nullopt);
  }
}

}  // namespace
}  // namespace quorvane::relay
