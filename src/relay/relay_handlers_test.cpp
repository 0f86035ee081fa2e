/*
 * Checks the token gate by itself, called directly on a hand-built request with no server or
 * socket involved. Each row of the table opens a new relay state with the row's configured token
 * and hands the row's headers to the check. A refused row must also produce the 401 status, the
 * fixed text and the plain-text content type.
 */
#include "relay/relay_handlers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::relay {
namespace {

// The headers stay an ordered list of pairs, so a case can send the same name twice and rely on
// which one comes first.
net::HttpRequest with_headers(std::vector<std::pair<std::string, std::string>> headers) {
  net::HttpRequest request;
  request.headers = std::move(headers);
  return request;
}

TEST(CheckHttpToken, AcceptsOnlyTheExactVisibleToken) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    // No value and a value that is blank once trimmed both stand for an open relay; the table has
    // a row for each.
    std::optional<std::string_view> configured;
    Headers headers;
    bool passes;
  };
  const Case cases[] = {
      {"open relay, no header", std::nullopt, {}, true},
      {"open relay, empty header", std::nullopt, {{"x-quor-server-token", ""}}, true},
      {"open relay, any header", std::nullopt, {{"x-quor-server-token", "\x01whatever"}}, true},
      {"blank token means open", "  \t ", {}, true},
      {"exact", "s3cret", {{"x-quor-server-token", "s3cret"}}, true},
      {"header name in any case", "s3cret", {{"X-Quor-Server-Token", "s3cret"}}, true},
      {"configured token trimmed", " s3cret\n", {{"x-quor-server-token", "s3cret"}}, true},
      {"tab is visible enough", "a\tb", {{"x-quor-server-token", "a\tb"}}, true},
      {"absent", "s3cret", {}, false},
      {"other header only", "s3cret", {{"authorization", "s3cret"}}, false},
      {"empty", "s3cret", {{"x-quor-server-token", ""}}, false},
      {"leading space", "s3cret", {{"x-quor-server-token", " s3cret"}}, false},
      {"trailing space", "s3cret", {{"x-quor-server-token", "s3cret "}}, false},
      {"one byte shorter", "s3cret", {{"x-quor-server-token", "s3cre"}}, false},
      {"one byte longer", "s3cret", {{"x-quor-server-token", "s3crett"}}, false},
      {"last byte differs", "s3cret", {{"x-quor-server-token", "s3creT"}}, false},
      // The presented bytes equal the token, but a value outside visible
      // ASCII does not count as a header at all.
      {"non-ASCII byte", "p\xC3\xA4ss", {{"x-quor-server-token", "p\xC3\xA4ss"}}, false},
      {"control byte", "a\x01z", {{"x-quor-server-token", "a\x01z"}}, false},
      {"only the first header counts", "s3cret",
       {{"x-quor-server-token", "wrong"}, {"x-quor-server-token", "s3cret"}}, false},
  };
  for (const Case& c : cases) {
    // The token is given when the state is opened, so every row needs a state of its own.
    auto state = BlindRelayState::open(std::nullopt, c.configured);
    ASSERT_TRUE(state.has_value());
    const auto result = check_http_token(*state, with_headers(c.headers));
    // This has to be an assertion that ends the test: the lines below read the error, which exists
    // only when the result holds no value.
    ASSERT_EQ(result.has_value(), c.passes) << c.name;
    if (!c.passes) {
      EXPECT_EQ(result.error().status, 401) << c.name;
      EXPECT_EQ(std::string(result.error().body.begin(), result.error().body.end()),
                "invalid or missing server access token");
      EXPECT_EQ(result.error().header("content-type"), "text/plain; charset=utf-8");
    }
  }
}

}  // namespace
}  // namespace quorvane::relay
