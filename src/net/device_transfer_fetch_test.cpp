/*
 * Runs the receiving side of a device transfer against servers on loopback and checks the blob and
 * code it gives, or the error. A test starts a server, takes the link or URL from its handle and
 * passes it to a blocking fetch; the handle has to live until the last fetch, because its end
 * stops the server. The server notices the end of a download a little late, so follow-up tries go
 * through a loop that repeats while the answer is 409. Slow and broken links come from a proxy or
 * a server that hangs up early.
 */
#include "net/device_transfer_fetch.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "net/cut_short_server_testkit.hpp"
#include "net/device_transfer.hpp"
#include "net/loopback_probe.hpp"
#include "net/slow_link_proxy_testkit.hpp"
#include "net/transfer_link.hpp"

namespace quorvane::net {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCode = "0A1B-2C3D-4E5F-6071-8293-A4B5-C6D7-E8F9";

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Wraps any text as a link without checking it, so tests can send payloads that
// `build_transfer_link` would not write, such as an array or a file URL.
std::string link_of_json(std::string_view json_text) {
  return std::string(kTransferLinkPrefix) + base64::encode_url(bytes_of(json_text));
}

class TransferFetch : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so the address is known only from the returned
  // handle's offer.
  DeviceTransferHandle offer(std::string_view blob, TransferSettings settings = {}) {
    auto handle = start_device_transfer_server_on(runtime_.executor(), "127.0.0.1:0", "127.0.0.1", bytes_of(blob),
                                                  std::string(kCode), settings);
    EXPECT_TRUE(handle.has_value());
    return std::move(*handle);
  }

  // Blocks the test thread until the coroutine has finished. Without a code this suits links; a
  // plain URL needs one.
  NetResult<FetchedTransfer> fetch(std::string link_or_url, std::optional<std::string> code = std::nullopt,
                                   TransferFetchSettings settings = {}) {
    return testing::run_blocking(runtime_.executor(),
                                 fetch_device_transfer_blob(std::move(link_or_url), std::move(code), settings));
  }

  // The server hears how a download ended a moment after the receiver does;
  // until then another try is told "transfer in progress".
  NetResult<FetchedTransfer> fetch_settled(const std::string& link_or_url,
                                           std::optional<std::string> code = std::string(kCode)) {
    // Bounds the retries: when the time is up the last 409 is returned, and the caller's assertion
    // shows it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto fetched = fetch(link_or_url, code);
    // The status is found in the error text, as in "relay rejected request (409): ...". Success or
    // another error ends the loop at once, and a success here takes the blob.
    while (!fetched && fetched.error().to_string().find("(409)") != std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      fetched = fetch(link_or_url, code);
    }
    return fetched;
  }

  // Runs the server and the receiver alike. Handles are locals of the test bodies, so they are
  // gone before this member is destroyed.
  testing::TestRuntime runtime_{2};
};

TEST_F(TransferFetch, TheLinkAloneFetchesOnceAndGivesTheCode) {
  // The settings are the offer's lifetime, the time the server stays up after its end, and the
  // number of wrong codes that ends it. Five seconds of staying up let the second fetch below get
  // a 410 instead of a refused connection.
  auto handle = offer("sealed backup", {180s, 5s, 5});
  // White space around the link is ignored, and so is a pairing code beside it.
  auto fetched = fetch(" \n" + handle.offer().transfer_uri + "\t", "wrong code");
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(text_of(fetched->blob), "sealed backup");
  EXPECT_EQ(fetched->pairing_code, kCode);

  // The null code replaces the helper's default of `kCode`, so the link alone has to be enough
  // here too.
  auto again = fetch_settled(handle.offer().transfer_uri, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "relay rejected request (410): transfer already consumed");
}

TEST_F(TransferFetch, APlainUrlNeedsTheRightCode) {
  auto handle = offer("sealed backup", {180s, 5s, 5});
  // Only the first group differs from `kCode`. This spends one of the five allowed wrong tries, so
  // the offer is still open for the next fetch.
  auto wrong = fetch(handle.offer().lan_url, "FFFF-2C3D-4E5F-6071-8293-A4B5-C6D7-E8F9");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "relay rejected request (403): invalid pairing code");

  auto right = fetch(handle.offer().lan_url, fmt::format("  {} ", kCode));
  ASSERT_TRUE(right) << right.error();
  EXPECT_EQ(text_of(right->blob), "sealed backup");
  EXPECT_EQ(right->pairing_code, kCode);

  // The blob is already gone, yet the answer is 404 and not 409 or 410: the token is checked
  // before the state of the transfer.
  auto unknown_token = fetch(handle.offer().lan_url + "x", std::string(kCode));
  ASSERT_FALSE(unknown_token);
  EXPECT_EQ(unknown_token.error().to_string(), "relay rejected request (404): invalid transfer token");
}

TEST_F(TransferFetch, LinksAndUrlsThatAreRefusedBeforeAnyRequest) {
  // No server is started for these cases. An attempt to connect would fail with a different text,
  // so the exact messages below show that the refusal came first.
  const std::string link = build_transfer_link({"http://127.0.0.1:9/transfer/t", std::string(kCode)});
  std::string upper_prefix = link;
  upper_prefix.replace(0, 8, "QUORVANE");
  struct Case {
    const char* what;
    std::string input;
    std::optional<std::string> code;
    std::string error;
  };
  // The two cases with the prefix in capitals fix the order of the checks: such a text counts as a
  // plain URL, a missing code is reported first, and the scheme is looked at only when there is a
  // code.
  const Case cases[] = {
      {"padded link", link + "==", std::nullopt, "invalid endpoint url: Invalid quorvane://transfer URI"},
      {"prefix in capitals without a code", upper_prefix, std::nullopt,
       "invalid endpoint url: Pairing code is required"},
      {"prefix in capitals, taken as a URL", upper_prefix, "code",
       "invalid endpoint url: Transfer URL must start with http:// or https://"},
      {"code of spaces", "http://127.0.0.1:9/transfer/t", "   ", "invalid endpoint url: Pairing code is required"},
      {"other scheme", "ftp://127.0.0.1:9/transfer/t", "code",
       "invalid endpoint url: Transfer URL must start with http:// or https://"},
      {"scheme in capitals", "HTTP://127.0.0.1:9/transfer/t", "code",
       "invalid endpoint url: Transfer URL must start with http:// or https://"},
      {"link to another scheme", link_of_json(R"({"url":"file:///etc/passwd","code":"c"})"), std::nullopt,
       "invalid endpoint url: Transfer URL must start with http:// or https://"},
  };
  for (const Case& c : cases) {
    auto fetched = fetch(c.input, c.code);
    ASSERT_FALSE(fetched) << c.what;
    EXPECT_EQ(fetched.error().to_string(), c.error) << c.what;
  }
  // The base64 is good but three elements are not a payload, so this is a JSON error. Only its
  // start is compared, as the rest is the parser's wording.
  auto three = fetch(link_of_json(R"(["http://127.0.0.1:9/t","c","d"])"));
  ASSERT_FALSE(three);
  EXPECT_TRUE(three.error().to_string().starts_with("serialization error: ")) << three.error();
}

TEST_F(TransferFetch, TheArrayFormOfALinkWorksLikeTheObject) {
  auto handle = offer("array", {180s, 5s, 5});
  // The array has no member names, so the order counts: URL first, then code.
  auto fetched = fetch(link_of_json(fmt::format(R"(["{}","{}"])", handle.offer().lan_url, kCode)));
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(text_of(fetched->blob), "array");
}

TEST_F(TransferFetch, PayloadSizeBounds) {
  // With a limit of 8, the sizes 0 and 9 lie just outside the accepted range of 1 to 8, and 8 is
  // its upper edge.
  const TransferFetchSettings eight_bytes{.max_payload_bytes = 8};
  struct Case {
    std::string blob;
    bool accepted;
  };
  for (const Case& c : {Case{"", false}, Case{"12345678", true}, Case{"123456789", false}}) {
    SCOPED_TRACE(c.blob.size());
    // A server gives its blob once, so each size needs its own.
    auto handle = offer(c.blob, {180s, 5s, 5});
    auto fetched = fetch(handle.offer().transfer_uri, std::nullopt, eight_bytes);
    if (c.accepted) {
      ASSERT_TRUE(fetched) << fetched.error();
      EXPECT_EQ(text_of(fetched->blob), c.blob);
    } else {
      ASSERT_FALSE(fetched);
      EXPECT_EQ(fetched.error().to_string(), "invalid endpoint url: Transfer payload size out of bounds");
    }
  }
}

// A server that promises more than it sends and hangs up half-way.
TEST_F(TransferFetch, AnAnswerCutShortIsAnHttpError) {
  // Promises 1000 bytes and sends 500. Both are far below the default size limit, so the error has
  // to come from the broken transport.
  const testing::CutShortServer server(1000, 500);
  ASSERT_NE(server.port(), 0);
  auto fetched = fetch(fmt::format("http://127.0.0.1:{}/transfer/t", server.port()), "code");
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(fetched.error().is<NetError::Http>()) << fetched.error();
}

std::uint16_t port_of(const DeviceTransferHandle& handle) {
  const std::string& url = handle.offer().lan_url;
  const auto colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, url.find('/', colon) - colon - 1)));
}

// A blob larger than what the kernel buffers between the server and the
// slow link, so the server's write really lasts as long as the link needs.
std::vector<std::uint8_t> large_blob() {
  std::vector<std::uint8_t> blob(8 * 1024 * 1024);
  // The first term repeats every 256 bytes; the second adds one per 4096-byte block, so
  // neighbouring blocks differ and a lost or doubled block shows up in the comparison.
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 31 + i / 4096);
  return blob;
}

// Keeps the path with its token and swaps only the port, so the request reaches the same offer by
// way of the proxy.
std::string url_through(const testing::SlowLinkProxy& proxy, const DeviceTransferHandle& handle) {
  const std::string& url = handle.offer().lan_url;
  return fmt::format("http://127.0.0.1:{}{}", proxy.port(), url.substr(url.find("/transfer/")));
}

// Both sides' base times are far shorter than the download; what carries it
// through is the time each allows for the blob's length.
TEST_F(TransferFetch, ASlowButSteadyDownloadFinishes) {
  const auto blob = large_blob();
  TransferSettings serving;
  serving.write_timeout = 200ms;
  // 8 MiB at 2 MiB/s allow 4 s on top of the 200 ms base. The link below carries 8 MiB/s and needs
  // about 1 s: too long for the base alone, well within the sum.
  serving.min_bytes_per_second = 2 * 1024 * 1024;
  auto handle = start_device_transfer_server_on(runtime_.executor(), "127.0.0.1:0", "127.0.0.1", blob,
                                                std::string(kCode), serving);
  ASSERT_TRUE(handle);
  const testing::SlowLinkProxy link(port_of(*handle), {.bytes_per_second = 8 * 1024 * 1024, .cut_first_after = std::nullopt});
  TransferFetchSettings receiving;
  receiving.total_timeout = 200ms;
  receiving.min_bytes_per_second = 2 * 1024 * 1024;

  auto fetched = fetch(url_through(link, *handle), std::string(kCode), receiving);
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_TRUE(fetched->blob == blob);
}

TEST_F(TransferFetch, ADownloadCutOffHalfWayLeavesTheOfferForARetry) {
  const auto blob = large_blob();
  auto handle = start_device_transfer_server_on(runtime_.executor(), "127.0.0.1:0", "127.0.0.1", blob,
                                                std::string(kCode), {});
  ASSERT_TRUE(handle);
  // Cuts the first connection after 1 MiB of the 8 MiB; the retry through the same proxy gets
  // through.
  const testing::SlowLinkProxy link(port_of(*handle), {.bytes_per_second = 0, .cut_first_after = 1024 * 1024});
  const std::string url = url_through(link, *handle);

  auto broken = fetch(url, std::string(kCode));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is<NetError::Http>()) << broken.error();
  // Shows that the failure came from the proxy's cut and not from some other transport error.
  EXPECT_EQ(link.cuts(), 1);

  auto retried = fetch_settled(url);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_TRUE(retried->blob == blob);

  // Spent: refused with 410 until the server stops a moment after the
  // finished download, and closed after that (the proxy then ends the
  // connection it took, at once or with the request unread).
  auto spent = fetch_settled(url);
  // Only a 409 is repeated, so the loop also ends when the server no longer accepts connections.
  ASSERT_FALSE(spent);
  const std::string why = spent.error().to_string();
  EXPECT_TRUE(why.find("(410)") != std::string::npos || why.find("end of stream") != std::string::npos ||
              why.find("refused") != std::string::npos || why.find("reset by peer") != std::string::npos)
      << why;
}

}  // namespace
}  // namespace quorvane::net
