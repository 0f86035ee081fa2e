/*
 * Checks both URL predicates on literal addresses: a table of links with the expected answers,
 * then the page origin against addresses that resemble it.
 */
#include "shell/link_policy.hpp"

#include <gtest/gtest.h>

namespace quorvane::shell {
namespace {

TEST(LinkPolicy, OnlyWebMailAndTelephoneLinksLeaveTheShell) {
  // The false rows cover user information, an empty host, other schemes, an empty path and text
  // without a scheme.
  const std::pair<const char*, bool> cases[] = {
      {"https://example.org/a?b#c", true},
      {"http://127.0.0.1:8080/", true},
      {"HTTPS://example.org/", true},
      {"mailto:someone@example.org", true},
      {"tel:+901234567", true},
      {"https://user:pw@example.org/", false},
      {"https:///nohost", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,hi", false},
      {"quorvane://localhost/index.html", false},
      {"ftp://example.org/", false},
      {"mailto:", false},
      {"/relative/path", false},
      {"not a url", false},
      {"", false},
  };
  // EXPECT_EQ goes on after a failure, so the streamed URL tells which row failed.
  for (const auto& [url, outside] : cases) EXPECT_EQ(opens_outside(url), outside) << url;
}

TEST(LinkPolicy, OnlyThePageOriginIsShownInTheWindow) {
  EXPECT_TRUE(is_page_origin("quorvane://localhost/index.html"));
  EXPECT_TRUE(is_page_origin("quorvane://localhost/assets/index-x.js?v=1"));
  // Starting with localhost is not enough; the next two lines add a port and a user name to the
  // right host.
  EXPECT_FALSE(is_page_origin("quorvane://localhost.evil/index.html"));
  EXPECT_FALSE(is_page_origin("quorvane://localhost:1/index.html"));
  EXPECT_FALSE(is_page_origin("quorvane://u@localhost/index.html"));
  EXPECT_FALSE(is_page_origin("https://localhost/index.html"));
  EXPECT_FALSE(is_page_origin("about:blank"));
}

}  // namespace
}  // namespace quorvane::shell
