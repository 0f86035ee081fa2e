/*
 * Checks the loopback test against a table of URLs, setting accepted forms of address and name
 * beside near misses and text that does not parse.
 */
#include "store/advertised_relay.hpp"

#include <gtest/gtest.h>

namespace quorvane::store {
namespace {

TEST(AdvertisedRelay, OnlyLoopbackHostsAreKeptBack) {
  const std::pair<std::string_view, bool> cases[] = {
      {"http://127.0.0.1:49160", true},
      {"  http://127.9.8.7/api/quorvane/ ", true},
      {"http://[::1]:8080", true},
      {"http://[::ffff:127.0.0.1]:1", true},
      {"http://LOCALHOST:80", true},
      {"http://relay.localhost.", true},
      {"https://relay.zinthoral.example/api/quorvane", false},
      {"http://192.168.1.20:49160", false},
      {"http://128.0.0.1", false},
      {"http://localhost.example", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& [url, loopback] : cases) {
    EXPECT_EQ(names_loopback_host(url), loopback) << url;
  }
}

}  // namespace
}  // namespace quorvane::store
