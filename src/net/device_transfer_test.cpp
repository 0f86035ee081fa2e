/*
 * Drives the sending side of a device transfer over loopback with hand-written HTTP requests, and
 * checks the transfer links, pairing codes and address lookup that go with it. The fixture starts
 * a server on a free port and keeps the port and path of its URL; tests then send requests with or
 * without a proof of the pairing code and compare status and body. An offer ends by a finished
 * download, its lifetime, too many wrong codes or its owner, and after that the port closes. Those
 * later effects are polled for, since they happen on the server's own time.
 */
#include "net/device_transfer.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/eventually_testkit.hpp"
#include "net/loopback_probe.hpp"

namespace quorvane::net {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::eventually;
using testing::accepts_connections;
using testing::fetch;
using testing::request_text;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The port and path of a "http://127.0.0.1:{port}/transfer/{token}" URL.
std::pair<std::uint16_t, std::string> split_url(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  EXPECT_TRUE(url.starts_with(prefix)) << url;
  const auto slash = url.find('/', prefix.size());
  return {static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size(), slash - prefix.size()))), url.substr(slash)};
}

constexpr std::string_view kCode = "ABCD-0123-ABCD-0123-ABCD-0123-ABCD-0123";

// A request that proves the pairing code.
std::string proven(std::string_view method, std::string_view target, std::string_view code = kCode) {
  // The header carries `pairing_proof(code)` and not the code. The two empty arguments are the
  // content type and the body. Any text can be given as the code, which is how the tests make
  // wrong proofs.
  return request_text(method, target, {}, {}, {fmt::format("{}: {}", kPairingProofHeader, pairing_proof(code))});
}

class DeviceTransferTest : public ::testing::Test {
 protected:
  // Starts a server on a free port and points `port_` and `path_` at it. A second start overwrites
  // both, so a test that still needs the first server's port has to save it before. The caller
  // must keep the handle, because destroying it stops the server.
  DeviceTransferHandle start(std::string_view blob, TransferSettings settings = {}, TransferEndedHook on_end = {}) {
    auto handle = start_device_transfer_server_on(runtime_.executor(), "127.0.0.1:0", "127.0.0.1", bytes_of(blob),
                                                  std::string(kCode), settings, std::move(on_end));
    EXPECT_TRUE(handle.has_value());
    std::tie(port_, path_) = split_url(handle->offer().lan_url);
    return std::move(*handle);
  }

  // What follows "/transfer/" in the path of the server started last.
  std::string token() const { return path_.substr(std::string("/transfer/").size()); }

  // The server hears how a download ended a moment after the receiver does;
  // until then another try is told "transfer in progress" (409).
  auto fetch_once_settled(std::string_view method) {
    // `decltype` only names the return type; no request is sent here. The lambda fills the
    // variable on its first run.
    decltype(fetch(port_, std::string())) answer;
    // A failed connection counts as unsettled, just like a 409, so the server has to stay up long
    // enough after its end to give one more answer. If the wait runs out, the last answer is still
    // returned for the caller to check.
    EXPECT_TRUE(eventually([&] {
      answer = fetch(port_, proven(method, path_));
      return answer.has_value() && answer->status != 409u;
    }));
    return answer;
  }

  testing::TestRuntime runtime_{2};
  // Both belong to the server started last and are written by `start`.
  std::uint16_t port_ = 0;
  std::string path_;
};

TEST_F(DeviceTransferTest, WrongTokensAreRefusedAndTheBlobGoesOnce) {
  // The settings are the lifetime, the time the server stays up after the offer has ended, and the
  // number of wrong codes that ends it. 100 ms leave room for the 410 below and let the port close
  // soon after.
  auto handle = start("vault bytes", {180s, 100ms, 5});
  const std::string good = token();
  ASSERT_EQ(good.size(), 24u);
  std::string changed = good;
  // Makes sure the character really changes: an 'A' becomes 'B', and anything else becomes 'A'.
  changed[5] = changed[5] == 'A' ? 'B' : 'A';
  // One token is too short, one too long, and one has the right length with a single character
  // changed. All three come with a good proof, so the refusal is due to the token alone.
  for (const std::string& wrong : {good.substr(1), good + "A", changed}) {
    auto answer = fetch(port_, proven("GET", "/transfer/" + wrong));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->status, 404u) << wrong;
    EXPECT_EQ(answer->body, "invalid transfer token");
  }

  auto first = fetch(port_, proven("GET", path_));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->status, 200u);
  EXPECT_EQ(first->body, "vault bytes");
  EXPECT_EQ(first->header("content-type"), "application/octet-stream");

  // The server may still count the first download as running, which would give 409; the helper
  // waits until it has settled.
  auto second = fetch_once_settled("GET");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->status, 410u);
  EXPECT_EQ(second->body, "transfer already consumed");

  EXPECT_TRUE(eventually([&] { return !accepts_connections(port_); }));
  // The offer can still be read from the handle after the server has stopped.
  EXPECT_EQ(handle.offer().expires_in_secs, 180u);
}

// Only a request that proves the pairing code gets the blob; wrong and
// missing proofs are counted, and the last allowed one ends the offer.
TEST_F(DeviceTransferTest, WrongPairingCodesAreCountedAndEndTheOffer) {
  auto handle = start("vault bytes", {180s, 50ms, 3});
  const std::string other_code = "0000-0123-ABCD-0123-ABCD-0123-ABCD-0123";
  // One request has no proof and the other a wrong one. They get the same answer, and both count
  // towards the limit of three.
  const std::vector<std::string> refused = {request_text("GET", path_), proven("GET", path_, other_code)};
  for (const std::string& request : refused) {
    auto answer = fetch(port_, request);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->status, 403u);
    EXPECT_EQ(answer->body, "invalid pairing code");
  }
  // White space around the code is not part of it.
  auto head = fetch(port_, proven("HEAD", path_, fmt::format("  {}\n", kCode)));
  ASSERT_TRUE(head.has_value()) << head.error();
  EXPECT_EQ(head->status, 200u);

  // The third failure out of three. The good proof just before did not set the count back, and a
  // HEAD counts like a GET. This request still gets the plain 403; the 410 is for those that come
  // after it.
  auto last = fetch(port_, proven("HEAD", path_, other_code));
  ASSERT_TRUE(last.has_value()) << last.error();
  EXPECT_EQ(last->status, 403u);
  auto after = fetch(port_, proven("GET", path_));
  if (after.has_value()) {  // unless the server has stopped already
    EXPECT_EQ(after->status, 410u);
    EXPECT_EQ(after->body, "transfer ended after too many wrong pairing codes");
  }
  EXPECT_TRUE(eventually([&] { return !accepts_connections(port_); }));
}

TEST_F(DeviceTransferTest, TheRightCodeAfterAWrongOneStillGetsTheBlob) {
  // With a limit of two, a single wrong code must leave the offer open.
  auto handle = start("vault bytes", {180s, 5s, 2});
  auto wrong = fetch(port_, proven("GET", path_, "wrong"));
  ASSERT_TRUE(wrong.has_value()) << wrong.error();
  EXPECT_EQ(wrong->status, 403u);
  auto right = fetch(port_, proven("GET", path_));
  ASSERT_TRUE(right.has_value()) << right.error();
  EXPECT_EQ(right->status, 200u);
  EXPECT_EQ(right->body, "vault bytes");
}

TEST_F(DeviceTransferTest, HeadLooksWithoutTakingTheBlob) {
  auto handle = start("twelve bytes", {180s, 5s, 5});
  auto head = fetch(port_, proven("HEAD", path_));
  ASSERT_TRUE(head.has_value()) << head.error();
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->body, "");
  // The length is that of the blob, 12, although no body is sent.
  EXPECT_EQ(head->header("content-length"), "12");
  EXPECT_EQ(head->header("content-type"), "application/octet-stream");

  auto get = fetch(port_, proven("GET", path_));
  ASSERT_TRUE(get.has_value()) << get.error();
  EXPECT_EQ(get->status, 200u);
  EXPECT_EQ(get->body, "twelve bytes");

  // A HEAD also tells that the blob is gone, so it can be used to look at the state of an offer.
  auto head_after = fetch_once_settled("HEAD");
  ASSERT_TRUE(head_after.has_value()) << head_after.error();
  EXPECT_EQ(head_after->status, 410u);
}

TEST_F(DeviceTransferTest, OtherMethodsAndPaths) {
  auto handle = start("x", {180s, 5s, 5});
  // Sent without a proof, yet answered with 405 and not 403: the method is refused before the
  // proof matters.
  auto post = fetch(port_, request_text("POST", path_, "application/octet-stream", "y"));
  ASSERT_TRUE(post.has_value()) << post.error();
  EXPECT_EQ(post->status, 405u);
  EXPECT_EQ(post->header("allow"), "GET,HEAD");
  auto other = fetch(port_, request_text("GET", "/other"));
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_EQ(other->status, 404u);
  // Unlike a wrong token under "/transfer/", which gets a text, a path outside it gets a bare 404.
  EXPECT_EQ(other->body, "");
  // Neither took the blob.
  auto get = fetch(port_, proven("GET", path_));
  ASSERT_TRUE(get.has_value()) << get.error();
  EXPECT_EQ(get->status, 200u);
}

TEST_F(DeviceTransferTest, OfSimultaneousDownloadsExactlyOneGetsTheBlob) {
  // The 5 s of staying up matter here: a slow thread has to find the server still answering, since
  // a refused connection would fail the test.
  auto handle = start("only once", {180s, 5s, 5});
  std::vector<std::future<std::expected<testing::ProbeAnswer, std::string>>> downloads;
  for (int i = 0; i < 4; ++i) {
    // `std::launch::async` gives each download its own thread. Without it the calls could be put
    // off until `get()` and run one after the other.
    downloads.push_back(std::async(std::launch::async, [this] { return fetch(port_, proven("GET", path_)); }));
  }
  int served = 0;
  int refused = 0;  // while the one download runs, or after it
  for (auto& download : downloads) {
    auto answer = download.get();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    served += answer->status == 200 ? 1 : 0;
    refused += answer->status == 409 || answer->status == 410 ? 1 : 0;
  }
  EXPECT_EQ(served, 1);
  // One served and three refused make up all four, so no request got another status.
  EXPECT_EQ(refused, 3);
}

// While one download is being written another try is told so, and may try
// again: the download that broke off leaves the blob for it.
TEST_F(DeviceTransferTest, ATryDuringADownloadIsToldItIsInProgressAndGetsTheBlobOnceThatBrokeOff) {
  // More than the kernel holds between the two ends, so the write waits.
  const std::string blob(8 * 1024 * 1024, 'b');
  auto handle = start(blob, {180s, 5s, 5});
  // Held by pointer so that the connection can be closed at a chosen moment further down.
  auto stalled = std::make_unique<testing::OpenConnection>(port_);
  stalled->send(proven("GET", path_));
  // Having the head of the answer proves that the server has begun this download before the second
  // request goes out. The body stays unread, so the write cannot finish.
  const auto head = stalled->read_answer(true);
  ASSERT_TRUE(head.has_value());
  ASSERT_EQ(head->status, 200u);

  const auto busy = fetch(port_, proven("GET", path_));
  ASSERT_TRUE(busy.has_value()) << busy.error();
  EXPECT_EQ(busy->status, 409u);
  EXPECT_EQ(busy->body, "transfer in progress");

  stalled.reset();  // gone with the answer unread: the connection is reset
  auto retried = fetch(port_, proven("GET", path_));
  // Until the server notices the reset it goes on answering 409. The loop is bounded, and it also
  // ends on a failed connection, which the assertion below then reports.
  for (int attempt = 0; attempt < 1000 && retried && retried->status == 409; ++attempt) {
    retried = fetch(port_, proven("GET", path_));
  }
  ASSERT_TRUE(retried.has_value()) << retried.error();
  EXPECT_EQ(retried->status, 200u);
  // The whole blob again: the part already written to the broken connection is not missing from
  // the retry.
  EXPECT_EQ(retried->body.size(), blob.size());
}

TEST_F(DeviceTransferTest, ExpiresWithoutAnyRequest) {
  auto handle = start("x", {150ms, 5s, 5});
  EXPECT_TRUE(accepts_connections(port_));
  EXPECT_TRUE(eventually([&] { return !accepts_connections(port_); }));
  // The offer says 180 although the lifetime was set to 150 ms, so do not read this number as the
  // setting of this server.
  EXPECT_EQ(handle.offer().expires_in_secs, 180u);
}

TEST_F(DeviceTransferTest, DestroyingTheHandleStopsTheServer) {
  // Kept outside the block because the handle is gone after it and the second `start` overwrites
  // `port_`.
  std::uint16_t port = 0;
  {
    // The end of this block destroys the handle, and that alone has to stop the server.
    auto handle = start("x");
    port = port_;
    ASSERT_TRUE(accepts_connections(port));
  }
  EXPECT_TRUE(eventually([&] { return !accepts_connections(port); }));

  // After the server has ended on its own, stopping and destroying change nothing.
  auto handle = start("y", {50ms, 5s, 5});
  EXPECT_TRUE(eventually([&] { return !accepts_connections(port_); }));
  handle.stop();
  // The offer moves along with the handle. At the end of the test both objects are destroyed, the
  // one moved from included, long after the server has ended.
  auto moved = std::move(handle);
  EXPECT_EQ(moved.offer().size_bytes, 1u);
}

// Whatever stops the server, its owner hears it once, with the cause.
TEST_F(DeviceTransferTest, TheOwnerHearsWhyTheServerStopped) {
  struct Case {
    std::string_view name;
    TransferSettings settings;
    // Brings about the end under test, and is called once the server runs.
    std::function<void(DeviceTransferHandle&)> act;
    TransferEnd expected;
  };
  // The lambdas capture `this` and not the port, because `start` sets `port_` and `path_` anew for
  // each case, after this list has been built. The short times after the end, 20 ms, keep the wait
  // for the port to close brief. For "lifetime" nothing is done: the 50 ms simply run out.
  const std::vector<Case> cases = {
      {"download", {180s, 20ms, 5},
       [this](DeviceTransferHandle&) {
         EXPECT_EQ(fetch(port_, proven("GET", path_))->status, 200u);
       },
       TransferEnd::Completed},
      {"lifetime", {50ms, 5s, 5}, [](DeviceTransferHandle&) {}, TransferEnd::Expired},
      {"owner", {180s, 5s, 5}, [](DeviceTransferHandle& handle) { handle.stop(); },
       TransferEnd::Stopped},
      {"wrong codes", {180s, 20ms, 1},
       [this](DeviceTransferHandle&) {
         EXPECT_EQ(fetch(port_, proven("GET", path_, "wrong"))->status, 403u);
       },
       TransferEnd::WrongCodes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hook runs on the server's side while the test thread reads the list, hence the lock.
    // These variables are declared before the handle, so they are destroyed after it, and the hook
    // holds references to them.
    std::mutex mutex;
    std::vector<TransferEnd> heard;
    std::string heard_url;
    auto handle = start("blob", c.settings, [&](std::string_view url, TransferEnd end) {
      const std::scoped_lock lock(mutex);
      heard.push_back(end);
      // Copies the text, so nothing depends on how long the view stays valid after the call.
      heard_url = url;
    });
    c.act(handle);
    // Returns a copy made under the lock, so the comparisons work on a list that cannot change
    // meanwhile.
    const auto heard_so_far = [&] {
      const std::scoped_lock lock(mutex);
      return heard;
    };
    EXPECT_TRUE(eventually([&] { return !heard_so_far().empty(); }));
    EXPECT_TRUE(eventually([&] { return !accepts_connections(port_); }));
    handle.stop();  // after the end, stopping again tells nothing new
    // Comparing with a list of one element checks the cause and also that the hook was called just
    // once, even after the extra `stop()`.
    EXPECT_EQ(heard_so_far(), std::vector<TransferEnd>{c.expected});
    EXPECT_EQ(heard_url, handle.offer().lan_url);
  }
}

TEST_F(DeviceTransferTest, EmptyBlobIsServedEmpty) {
  // The server has no lower limit on the size. The receiving side does: it refuses an empty
  // payload as out of bounds.
  auto handle = start("", {180s, 5s, 5});
  EXPECT_EQ(handle.offer().size_bytes, 0u);
  auto answer = fetch(port_, proven("GET", path_));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->body, "");
}

TEST_F(DeviceTransferTest, OfferCarriesLinkUrlAndCode) {
  auto handle = start("four", {180s, 5s, 5});
  const auto& offer = handle.offer();
  EXPECT_EQ(offer.pairing_code, "ABCD-0123-ABCD-0123-ABCD-0123-ABCD-0123");
  EXPECT_EQ(offer.size_bytes, 4u);
  EXPECT_EQ(offer.lan_url, "http://127.0.0.1:" + std::to_string(port_) + path_);
  // The link has to decode to the same URL and code that the offer states beside it.
  auto payload = parse_transfer_link(offer.transfer_uri);
  ASSERT_TRUE(payload.has_value()) << payload.error();
  EXPECT_EQ(payload->url, offer.lan_url);
  EXPECT_EQ(payload->code, offer.pairing_code);
  // Compared as text, so the names and order of the members are fixed as well as their values.
  EXPECT_EQ(json::to_compact(offer),
            R"({"transfer_uri":")" + offer.transfer_uri + R"(","lan_url":")" + offer.lan_url +
                R"(","pairing_code":"ABCD-0123-ABCD-0123-ABCD-0123-ABCD-0123","expires_in_secs":180,"size_bytes":4})");
}

TEST_F(DeviceTransferTest, AdvertisedHostStandsUnchanged) {
  auto handle = start_device_transfer_server_on(runtime_.executor(), "127.0.0.1:0", "fe80::1", bytes_of("x"), "code");
  ASSERT_TRUE(handle.has_value());
  EXPECT_TRUE(handle->offer().lan_url.starts_with("http://fe80::1:")) << handle->offer().lan_url;
}

TEST_F(DeviceTransferTest, BindFailuresAreIoErrors) {
  // Has to stay alive through the loop, since it is what keeps the first address in use. The
  // second address fails for another reason: its port is not a number.
  auto taken = start("x", {180s, 5s, 5});
  for (const std::string& address : {"127.0.0.1:" + std::to_string(port_), std::string("127.0.0.1:notaport")}) {
    auto handle = start_device_transfer_server_on(runtime_.executor(), address, "127.0.0.1", bytes_of("x"), "code");
    ASSERT_FALSE(handle.has_value()) << address;
    EXPECT_TRUE(handle.error().is<NetError::Io>()) << handle.error();
    EXPECT_TRUE(handle.error().to_string().starts_with("io error: ")) << handle.error();
  }
}

TEST(TransferLink, WritesUrlSafeBase64AndReadsStrictly) {
  const TransferUriPayload payload{"http://192.168.1.5:41234/transfer/abcdefghijklmnopqrstuvwx",
                                   "0A1B-2C3D-4E5F-6071-8293-A4B5-C6D7-E8F9"};
  const std::string link = build_transfer_link(payload);
  ASSERT_TRUE(link.starts_with(kTransferLinkPrefix));
  const std::string encoded = link.substr(kTransferLinkPrefix.size());
  // Neither padding nor the two characters that only the standard alphabet has.
  EXPECT_EQ(encoded.find_first_of("=+/"), std::string::npos);
  EXPECT_EQ(parse_transfer_link(link), payload);
  // Space is allowed around the link and also between the prefix and the data.
  EXPECT_EQ(parse_transfer_link("  " + std::string(kTransferLinkPrefix) + " " + encoded + "\n"), payload);

  const std::string array_json = R"(["http://h:1/transfer/t","c"])";
  const std::string array_link =
      std::string(kTransferLinkPrefix) +
      base64::encode_url(std::span(reinterpret_cast<const std::uint8_t*>(array_json.data()), array_json.size()));
  EXPECT_EQ(parse_transfer_link(array_link), (TransferUriPayload{"http://h:1/transfer/t", "c"}));

  // Members may come in any order, and an unknown one is ignored.
  const std::string reordered = R"({"code":"c","extra":1,"url":"u"})";
  EXPECT_EQ(parse_transfer_link(std::string(kTransferLinkPrefix) +
                                base64::encode_url(std::span(reinterpret_cast<const std::uint8_t*>(reordered.data()),
                                                             reordered.size()))),
            (TransferUriPayload{"u", "c"}));

  struct Case {
    const char* what;
    std::string link;
    NetError::Kind kind;
  };
  std::string upper_prefix = link;
  upper_prefix[0] = 'Q';
  // The kind tells how far the reading got: a bad prefix or bad base64 is `InvalidEndpoint`, while
  // data that decodes but is not exactly one payload is `Json`. A repeated member is refused and
  // not settled in favour of the first or last.
  const std::vector<Case> refused = {
      {"padding appended", link + "=", NetError::Kind::InvalidEndpoint},
      {"standard alphabet", std::string(kTransferLinkPrefix) + "ab+/", NetError::Kind::InvalidEndpoint},
      {"prefix in other case", upper_prefix, NetError::Kind::InvalidEndpoint},
      {"no prefix", encoded, NetError::Kind::InvalidEndpoint},
      {"JSON without code", std::string(kTransferLinkPrefix) + base64::encode_url(bytes_of(R"({"url":"u"})")),
       NetError::Kind::Json},
      {"repeated member",
       std::string(kTransferLinkPrefix) + base64::encode_url(bytes_of(R"({"url":"u","code":"c","url":"v"})")),
       NetError::Kind::Json},
      {"text after the JSON",
       std::string(kTransferLinkPrefix) + base64::encode_url(bytes_of(R"({"url":"u","code":"c"} x)")),
       NetError::Kind::Json},
  };
  for (const auto& c : refused) {
    auto result = parse_transfer_link(c.link);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().kind(), c.kind) << c.what << ": " << result.error();
  }
}

TEST(PairingCode, HasEightGroupsOfFourHexDigits) {
  const std::regex form("^[0-9A-F]{4}(-[0-9A-F]{4}){7}$");
  const auto first = generate_pairing_code();
  const auto second = generate_pairing_code();
  // Eight groups of 4 digits and 7 hyphens: 32 + 7 = 39.
  EXPECT_EQ(first.size(), 39u);
  EXPECT_TRUE(std::regex_match(first, form)) << first;
  EXPECT_TRUE(std::regex_match(second, form)) << second;
  // 32 hex digits hold up to 128 bits, so two equal codes in a row would point to a broken
  // generator, not to chance.
  EXPECT_NE(first, second);
}

TEST(LocalLanIp, FallsBackToLoopback) {
  // A route to a loopback address yields a loopback address: the fallback.
  EXPECT_EQ(detect_local_lan_ip("127.0.0.1"), "127.0.0.1");
  // An address that cannot be read gives the fallback too, not an error.
  EXPECT_EQ(detect_local_lan_ip("not an address"), "127.0.0.1");
}

}  // namespace
}  // namespace quorvane::net
