/*
 * Runs a real bridge on a free loopback port and checks it from outside, with raw HTTP requests
 * and WebSocket probes in place of a browser. The fixture starts the server with small limits and
 * routes page calls and attachment reads to a fake application, which shares its connection
 * registry with the server so that events it emits reach the sockets. Tests first trade the
 * one-time token for a cookie and a secret, then open sockets whose first message is that secret.
 * Since the token works once, a test signs in a single time and reuses the session.
 */
#include "shell/bridge/bridge_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/eventually_testkit.hpp"
#include "net/loopback_probe.hpp"
#include "shell/bridge/bridge_script.hpp"

namespace quorvane::shell {
namespace {

using net::testing::fetch;
using net::testing::ProbeAnswer;

// Answers "echo" with its arguments, "emit" by pushing an event first,
// "later" from another thread; knows no other command. Of attachments it has
// "att_1" and "a/b ü"; "att_locked" is refused as locked, and "att_held" is
// answered only once the test lets the held reads go.
class FakeApplication final : public app::Application {
 public:
  // NUL, 0xff and CR LF are in here so that a body cut at a zero byte or changed as text no longer
  // compares equal.
  static inline const std::vector<std::uint8_t> kContent{0, 1, 2, 0xff, '\r', '\n'};

  explicit FakeApplication(std::shared_ptr<app::EventEmitter> events) : events_(std::move(events)) {}
  // Held reads are answered before the workers are joined. The join is needed because destroying a
  // std::thread that is still joinable terminates the process.
  ~FakeApplication() override {
    release_held();
    for (auto& worker : workers_) worker.join();
  }
  // True means the responder was answered or handed on. False leaves it untouched with the caller,
  // which can then report the unknown command to the page.
  bool dispatch(std::string_view name, app::CommandPayload payload, app::Responder& responder) override {
    const auto& args = std::get<std::string>(payload);
    if (name == "echo") {
      responder.answer(args);
    } else if (name == "emit") {
      // Emitted before the answer, and the round-trip test relies on that order: the calling page
      // receives the event first and the answer to its call second.
      events_->emit("quorvane://typing", R"({"peer_id":"p1","is_typing":true})");
      responder.answer("null");
    } else if (name == "later") {
      // The responder moves into the thread, so the call returns at once and the answer comes some
      // 20 ms later from outside the I/O threads. The quotes in the error text show that it is
      // escaped on its way into JSON.
      workers_.emplace_back([answer = std::move(responder)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        answer.answer(std::unexpected(std::string("busy \"later\"")));
      });
    } else {
      return false;
    }
    return true;
  }
  // The id decides the outcome: content, a refusal with a reason, or no answer yet. "a/b ü"
  // matches only if the route has percent-decoded the request path, where it is written
  // a%2Fb%20%C3%BC.
  void read_attachment(std::string attachment_id, app::AttachmentResponder responder) override {
    using Reason = app::AttachmentRefusal::Reason;
    if (attachment_id == "att_held") {
      const std::scoped_lock lock(mutex_);
      held_.push_back(std::move(responder));
    } else if (attachment_id == "att_1" || attachment_id == "a/b ü") {
      responder.answer(app::AttachmentContent{"image/png", kContent});
    } else if (attachment_id == "att_locked") {
      // The reason selects the HTTP status and the text becomes the body: Locked reaches the page
      // as 423, NotFound as 404.
      responder.answer(std::unexpected(app::AttachmentRefusal{Reason::Locked, "vault is locked"}));
    } else {
      responder.answer(std::unexpected(app::AttachmentRefusal{Reason::NotFound, "no " + attachment_id}));
    }
  }
  // Polled by the test thread while reads arrive from the server, hence the lock.
  std::size_t held_count() {
    const std::scoped_lock lock(mutex_);
    return held_.size();
  }
  // Held reads whose page still waits for them.
  std::size_t wanted_count() {
    const std::scoped_lock lock(mutex_);
    // Zero also results when nothing is held at all, so a test has to see the reads arrive before
    // it waits for this to drop.
    return static_cast<std::size_t>(std::ranges::count_if(held_, [](const auto& held) { return held.wanted(); }));
  }
  // Takes the whole list out under the lock and answers after letting go of it, so no responder
  // runs while the mutex is held. The list is empty afterwards: a second call answers nothing, and
  // counting starts again from zero.
  void release_held() {
    std::vector<app::AttachmentResponder> held;
    {
      const std::scoped_lock lock(mutex_);
      held.swap(held_);
    }
    for (auto& responder : held) responder.answer(app::AttachmentContent{"image/png", kContent});
  }
  void shutdown() override {}

 private:
  std::shared_ptr<app::EventEmitter> events_;
  // Grows with each "later" call and is joined only in the destructor.
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::vector<app::AttachmentResponder> held_;  // guarded by mutex_
};

// A page's socket to the bridge, with the cookie and origin a browser would send.
class PageSocket : public net::testing::WebSocketProbe {
 public:
  // An empty cookie or origin leaves its header out altogether instead of sending it blank, which
  // is how the tests act as a client that lacks one.
  bool connect(std::uint16_t port, const std::string& cookie, const std::string& origin) {
    std::vector<std::string> headers;
    if (!cookie.empty()) headers.push_back("Cookie: " + cookie);
    if (!origin.empty()) headers.push_back("Origin: " + origin);
    // The qualified name is required: this class's connect hides the base one. The Host sent is
    // always the bridge's own, so a refused handshake is down to the cookie or the origin.
    return WebSocketProbe::connect(port, std::string(kBridgeSocketPath), fmt::format("127.0.0.1:{}", port), headers);
  }
};

// What the token buys: the cookie ("name=value") and the page's secret.
struct Session {
  // Name and value only, without the attributes, ready to be put behind "Cookie: ".
  std::string cookie;
  std::string secret;
};

// Each test gets its own server, token and application, so a token spent or a read held in one
// test does not affect another.
class BridgeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = build_app_context(page_assets());
    ASSERT_TRUE(context.has_value()) << context.error();
    BridgeLimits limits;
    // Short, because one test waits until a silent socket is dropped. It also binds the other
    // tests: a socket must send its secret within half a second of connecting.
    limits.proof_timeout = std::chrono::milliseconds(500);
    limits.max_attachment_reads = kAttachmentReads;
    // No port is passed, so the default 0 picks a free one and tests running side by side do not
    // collide. Both handlers capture the fixture, which therefore has to outlive the server.
    auto started = BridgeServer::start(
        runtime_.executor(), *context, pages_,
        [this](PageCall call, app::Responder responder) {
          dispatch_page_call(application_, call.cmd, std::move(call.args), std::move(responder));
        },
        [this](std::string id, app::AttachmentResponder responder) {
          application_.read_attachment(std::move(id), std::move(responder));
        },
        limits);
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
    port_ = server_->port();
    host_ = fmt::format("127.0.0.1:{}", port_);
    origin_ = "http://" + host_;
    // 6 is the length of "token=", and the token runs to the end of the address: "/?token=ab"
    // gives "ab".
    token_ = server_->url().substr(server_->url().find("token=") + 6);
  }

  // The pages' tasks end on a running run time, so nothing of theirs is left behind.
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, and then there may be no
    // server to stop.
    if (!server_) return;
    server_->stop();
    // Waits at most 500 times 10 ms, about 5 seconds, and ends early once no page is counted.
    for (int i = 0; i < 500 && pages_->count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Writes the request by hand, so a test controls each header exactly. The Host line comes first,
  // and a Host among the extra headers is sent as a second one. A failed fetch is recorded as a
  // test failure and returns an empty answer, so the caller carries on.
  ProbeAnswer get(std::string_view target, std::vector<std::string> headers = {}, std::string host = {}) {
    std::string text = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n", target, host.empty() ? host_ : host);
    for (const auto& line : headers) text += line + "\r\n";
    text += "\r\n";
    auto answer = fetch(port_, text);
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer.value_or(ProbeAnswer{});
  }

  // Exchanges the one-time token: the answer is the page, with the secret in
  // its body only (no address names it), just ahead of the bridge's script.
  Session sign_in() {
    // This spends the token: a second sign-in within the same test would get 401.
    auto answer = get("/?token=" + token_);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_FALSE(answer.header("location").has_value());
    EXPECT_EQ(answer.header("cache-control"), "no-store");
    EXPECT_EQ(answer.header("content-security-policy"), std::string(kContentSecurityPolicy));
    const auto set = answer.header("set-cookie").value_or("");
    const auto element = fmt::format(R"(<meta name="{}" content=")", kBridgeSessionKey);
    const auto at = answer.body.find(element);
    EXPECT_NE(at, std::string::npos) << answer.body.substr(0, 300);
    // The secret is the 64 characters right after the opening quote. The check for npos keeps a
    // missing element from giving substr a meaningless offset.
    const std::string secret = at == std::string::npos ? "" : answer.body.substr(at + element.size(), 64);
    const auto script = answer.body.find(fmt::format(R"("><script src="{}"></script>)", kBridgeScriptPath));
    // The closing quote must follow exactly 64 characters later, which fixes both the secret's
    // length and its place directly before the script tag.
    EXPECT_EQ(script, at + element.size() + 64) << "the secret just ahead of the bridge's script";
    // Cuts the attributes off: "name=value; HttpOnly" becomes "name=value". Without a semicolon
    // the whole text is kept.
    return {set.substr(0, set.find(';')), secret};
  }

  // A page's socket that has proven the session.
  bool open_page(PageSocket& page, const Session& session) {
    // True says only that the socket opened and the secret was sent, not that the bridge has
    // accepted it. A test that needs to be sure makes a call and waits for its answer.
    return page.connect(port_, session.cookie, origin_) && page.send(session.secret);
  }

  // Used both as the server's limit and as the number of reads the tests hold, so that many held
  // reads fill it exactly.
  static constexpr std::size_t kAttachmentReads = 2;
  // Declared first and so destroyed last: the server goes before the application, and the
  // application answers its held reads while the run time still exists.
  net::testing::TestRuntime runtime_;
  // One registry in three roles: the server adds pages to it, the application emits through it,
  // and tests emit and count on it directly. It must stand before application_, whose initializer
  // uses it.
  std::shared_ptr<PageConnections> pages_ = std::make_shared<PageConnections>();
  FakeApplication application_{pages_};
  std::unique_ptr<BridgeServer> server_;
  std::uint16_t port_ = 0;
  std::string host_, origin_, token_;
};

TEST_F(BridgeServerTest, WithoutTheTokenOrItsCookieEveryRequestGets401AndNothingElse) {
  EXPECT_EQ(server_->url(), fmt::format("http://127.0.0.1:{}/?token={}", port_, token_));
  EXPECT_EQ(token_.size(), 64u);
  // Near misses sit beside plain strangers: the right token given twice, on another path, or as
  // the cookie's value. A path that does not exist gets the same 401 as a real one, so the answer
  // does not tell them apart.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"/", {}},
      {"/?token=" + std::string(64, '0'), {}},
      {"/?token=", {}},
      {"/?token=" + token_ + "&token=" + token_, {}},
      {"/index.html?token=" + token_, {}},
      {"/theme-init.js", {}},
      {"/nowhere", {}},
      {std::string(kBridgeScriptPath), {}},
      {"/", {fmt::format("Cookie: quorvane-{}={}", port_, std::string(64, 'a'))}},
      {"/", {fmt::format("Cookie: quorvane-{}={}", port_, token_)}},
  };
  for (const auto& [target, headers] : cases) {
    auto answer = get(target, headers);
    EXPECT_EQ(answer.status, 401u) << target;
    EXPECT_EQ(answer.body, "") << target;
    EXPECT_FALSE(answer.header("content-security-policy").has_value());
    EXPECT_FALSE(answer.header("set-cookie").has_value());
  }
}

TEST_F(BridgeServerTest, ForeignHostOrOriginIsRefusedEvenWithTheToken) {
  const std::string target = "/?token=" + token_;
  EXPECT_EQ(get(target, {}, fmt::format("localhost:{}", port_)).status, 403u);
  // The right address without its port is refused too; Host has to match in full.
  EXPECT_EQ(get(target, {}, "127.0.0.1").status, 403u);
  EXPECT_EQ(get(target, {}, "evil.example").status, 403u);
  EXPECT_EQ(get(target, {"Origin: http://evil.example"}).status, 403u);
  // The refusals did not spend the token.
  EXPECT_FALSE(sign_in().cookie.empty());
}

TEST_F(BridgeServerTest, TheTokenBuysOneCookieThatServesThePageUnderThePolicy) {
  const auto [cookie, secret] = sign_in();
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(cookie.find(secret), std::string::npos) << "the secret never travels as a cookie";
  auto again = get("/?token=" + token_);
  EXPECT_EQ(again.status, 401u) << "the token is good once";
  // The port is part of the name because cookies are not kept apart by port: two bridges on one
  // host would otherwise overwrite each other's.
  EXPECT_EQ(cookie.find(fmt::format("quorvane-{}=", port_)), 0u);

  auto exchange = get("/?token=" + std::string(64, 'f'));
  EXPECT_EQ(exchange.status, 401u);

  // A foreign cookie in front shows that the bridge looks through the whole header and not just at
  // its first entry.
  auto page = get("/", {"Cookie: other=1; " + cookie});
  ASSERT_EQ(page.status, 200u);
  EXPECT_EQ(page.header("content-security-policy"), std::string(kContentSecurityPolicy));
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  const auto script_tag = page.body.find(R"(<script src="/__quorvane/bridge.js"></script>)");
  ASSERT_NE(script_tag, std::string::npos);
  // The bridge's script must come before the page's own first script, so that what it defines is
  // there when that one runs.
  EXPECT_LT(script_tag, page.body.find("/theme-init.js"));
  // Browsers fetch a manifest without cookies unless told otherwise, and the cookie guard would
  // answer such a request with 401.
  EXPECT_NE(page.body.find(R"(rel="manifest" crossorigin="use-credentials")"), std::string::npos);
  EXPECT_EQ(page.body.find(secret), std::string::npos) << "the secret comes with the token's answer alone";

  for (const auto& asset : page_assets()) {
    auto file = get(asset.path, {"Cookie: " + cookie});
    EXPECT_EQ(file.status, 200u) << asset.path;
    EXPECT_EQ(file.header("content-type"), std::string(asset.content_type));
    EXPECT_EQ(file.header("content-security-policy"), std::string(kContentSecurityPolicy));
  }
  auto script = get(std::string(kBridgeScriptPath), {"Cookie: " + cookie});
  EXPECT_EQ(script.status, 200u);
  EXPECT_NE(script.body.find("__QUORVANE__"), std::string::npos);
}

// Another port of this host may set a cookie of the same name; the browser
// then sends both, the other one first when its path is longer.
TEST_F(BridgeServerTest, ACookieTossedByAnotherPortDoesNotLockThePageOut) {
  const auto session = sign_in();
  const auto name = fmt::format("quorvane-{}", port_);
  for (const auto& header : {fmt::format("Cookie: {}=x; {}", name, session.cookie),
                             fmt::format("Cookie: {}; {}=x", session.cookie, name)}) {
    EXPECT_EQ(get("/", {header}).status, 200u) << header;
    EXPECT_EQ(get(std::string(kBridgeScriptPath), {header}).status, 200u) << header;
    PageSocket page;
    // 8 is the length of "Cookie: ", which connect adds itself.
    ASSERT_TRUE(page.connect(port_, header.substr(8), origin_)) << header;
    ASSERT_TRUE(page.send(session.secret));
    // The arguments travel as JSON text inside a string, and the answer carries them as plain
    // JSON: "2" goes out, 2 comes back.
    ASSERT_TRUE(page.send(R"({"id":1,"cmd":"echo","args":"2"})"));
    EXPECT_EQ(page.receive(), R"({"id":1,"ok":2})");
  }
  // The stray cookie on its own opens nothing; it is merely skipped when the right one is also
  // there.
  EXPECT_EQ(get("/", {fmt::format("Cookie: {}=x", name)}).status, 401u);
}

// Pages on other ports of 127.0.0.1 may have set many cookies; the browser
// sends them all beside the bridge's own, and the page still loads.
TEST_F(BridgeServerTest, ManyCookiesOfOtherPortsDoNotLockThePageOut) {
  const auto session = sign_in();
  std::string others;
  // Twelve cookies of about 3,000 bytes come to some 36 KB, well within the 64 KB allowed for a
  // request head.
  for (int i = 0; i < 12; ++i) others += fmt::format("other{}={}; ", i, std::string(3000, 'c'));
  const std::string header = "Cookie: " + others + session.cookie;
  EXPECT_EQ(get("/", {header}).status, 200u);
  PageSocket page;
  ASSERT_TRUE(page.connect(port_, header.substr(8), origin_));
  ASSERT_TRUE(page.send(session.secret));
  ASSERT_TRUE(page.send(R"({"id":1,"cmd":"echo","args":"3"})"));
  EXPECT_EQ(page.receive(), R"({"id":1,"ok":3})");
  // Past the bridge's room the answer says what to clear.
  const auto flooded = get("/", {"Cookie: " + std::string(kBridgeHeadLimit, 'c') + "=1; " + session.cookie});
  EXPECT_EQ(flooded.status, 400u);
  EXPECT_NE(flooded.body.find("cookies"), std::string::npos) << flooded.body;
}

// Browsers send the cookie to every port of 127.0.0.1, so whoever listens on
// another port holds it: without the page's secret it neither calls nor hears.
TEST_F(BridgeServerTest, TheCookieAloneNeitherCallsNorHearsEvents) {
  const auto session = sign_in();
  // Each entry is something a holder of the cookie might try first: nothing, the cookie's own
  // value, the spent token, a guess of the right length, the secret with one character too many,
  // and a well-formed call.
  const std::vector<std::string> wrong_proofs = {
      "",
      session.cookie.substr(session.cookie.find('=') + 1),
      token_,
      std::string(64, '0'),
      session.secret + "0",
      R"({"id":1,"cmd":"echo","args":"1"})",
  };
  for (const auto& proof : wrong_proofs) {
    PageSocket thief;
    ASSERT_TRUE(thief.connect(port_, session.cookie, origin_));
    ASSERT_TRUE(thief.send(proof));
    // The result is not checked because the bridge may already have closed the connection after
    // the wrong proof.
    thief.send(R"({"id":2,"cmd":"echo","args":"2"})");
    // Sent while the unproven socket may still be open: the event must not reach it either.
    pages_->emit("quorvane://network-changed", "");
    EXPECT_EQ(thief.receive(), std::nullopt) << proof;
  }
  // One that says nothing is closed after a while and heard nothing.
  PageSocket silent;
  ASSERT_TRUE(silent.connect(port_, session.cookie, origin_));
  pages_->emit("quorvane://network-changed", "");
  EXPECT_EQ(silent.receive(), std::nullopt);
  // An unproven connection is never left in the registry, which is what keeps events from it.
  EXPECT_EQ(pages_->count(), 0u);

  // The failed attempts cost the session nothing; the right secret still opens it.
  PageSocket page;
  ASSERT_TRUE(open_page(page, session));
  ASSERT_TRUE(page.send(R"({"id":3,"cmd":"echo","args":"3"})"));
  EXPECT_EQ(page.receive(), R"({"id":3,"ok":3})");
}

TEST_F(BridgeServerTest, SocketNeedsTheCookieAndTheBridgesOwnOrigin) {
  const auto cookie = sign_in().cookie;
  EXPECT_FALSE(PageSocket().connect(port_, "", origin_));
  EXPECT_FALSE(PageSocket().connect(port_, cookie, ""));
  EXPECT_FALSE(PageSocket().connect(port_, cookie, "http://evil.example"));
  EXPECT_FALSE(PageSocket().connect(port_, cookie, fmt::format("http://localhost:{}", port_)));
  PageSocket page;
  // The handshake asks only for cookie and origin. The secret is checked later, on the first
  // message.
  EXPECT_TRUE(page.connect(port_, cookie, origin_));
}

TEST_F(BridgeServerTest, CallsRoundTripAndEventsReachEveryPage) {
  const auto session = sign_in();
  PageSocket page, other;
  ASSERT_TRUE(open_page(page, session));
  ASSERT_TRUE(open_page(other, session));
  // A page takes events once its first call was answered (the handshake ends a moment before).
  ASSERT_TRUE(other.send(R"({"id":1,"cmd":"echo","args":"0"})"));
  ASSERT_EQ(other.receive(), R"({"id":1,"ok":0})");

  // An object written as escaped text comes back as a real object, with its non-ASCII letter
  // unchanged.
  ASSERT_TRUE(page.send(R"({"id":1,"cmd":"echo","args":"{\"peerId\":\"ü\",\"n\":[1,2]}"})"));
  EXPECT_EQ(page.receive(), R"({"id":1,"ok":{"peerId":"ü","n":[1,2]}})");
  // The trailing space is deliberate: names are matched exactly, not trimmed, and the answer
  // repeats the name as sent, hence the two spaces in it.
  ASSERT_TRUE(page.send(R"({"id":2,"cmd":"lock_vault ","args":"{}"})"));
  EXPECT_EQ(page.receive(), R"({"id":2,"err":"Command lock_vault  not found"})");
  // An answer from another thread comes back to the page that asked.
  ASSERT_TRUE(page.send(R"({"id":3,"cmd":"later","args":"{}"})"));
  EXPECT_EQ(page.receive(), R"({"id":3,"err":"busy \"later\""})");

  ASSERT_TRUE(page.send(R"({"id":4,"cmd":"emit","args":"{}"})"));
  const std::string event = R"({"event":"quorvane://typing","payload":{"peer_id":"p1","is_typing":true}})";
  EXPECT_EQ(page.receive(), event);
  EXPECT_EQ(page.receive(), R"({"id":4,"ok":null})");
  // The page that did not call gets the event but not the answer, which goes only to the socket
  // that asked.
  EXPECT_EQ(other.receive(), event);

  // An event emitted with an empty payload arrives as null, so the message remains valid JSON.
  pages_->emit("quorvane://network-changed", "");
  EXPECT_EQ(other.receive(), R"({"event":"quorvane://network-changed","payload":null})");
}

TEST_F(BridgeServerTest, AMalformedCallEndsThatPagesConnectionOnly) {
  const auto session = sign_in();
  PageSocket page, other;
  ASSERT_TRUE(open_page(page, session));
  ASSERT_TRUE(open_page(other, session));
  // Here the arguments are an object instead of a string holding JSON, and that alone makes the
  // call malformed.
  ASSERT_TRUE(page.send(R"({"id":1,"cmd":"echo","args":{}})"));
  EXPECT_EQ(page.receive(), std::nullopt);
  ASSERT_TRUE(other.send(R"({"id":9,"cmd":"echo","args":"1"})"));
  EXPECT_EQ(other.receive(), R"({"id":9,"ok":1})");
}

// The cookie reaches every port of 127.0.0.1, and whoever listens there may
// replay it with any header: only the page's secret reads an attachment, and
// without it every id gets one answer, so nobody learns which ids exist or
// whether the vault is locked.
TEST_F(BridgeServerTest, AttachmentsGoOnlyToThePageThatProvesItsSecret) {
  const auto session = sign_in();
  const auto cookie = "Cookie: " + session.cookie;
  const auto secret = fmt::format("{}: {}", kBridgeSessionHeader, session.secret);
  const std::string same_origin = "Sec-Fetch-Site: same-origin";
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    unsigned status;
    std::string body;
  };
  // Built from iterators, so the zero byte at the front does not end the string.
  const std::string content(FakeApplication::kContent.begin(), FakeApplication::kContent.end());
  // The guards show in the statuses: no cookie gives 401, and a Sec-Fetch-Site that is missing or
  // not same-origin gives 403. The empty id gets an empty 404, whereas the fake application would
  // have said "no ", so the request never got that far.
  std::vector<Case> cases = {
      {"/__quorvane/attachment/att_1", {same_origin, secret}, 401, ""},
      {"/__quorvane/attachment/att_1", {cookie, secret}, 403, ""},
      {"/__quorvane/attachment/att_1", {cookie, secret, "Sec-Fetch-Site: same-site"}, 403, ""},
      {"/__quorvane/attachment/att_1", {cookie, secret, "Sec-Fetch-Site: cross-site"}, 403, ""},
      {"/__quorvane/attachment/att_1", {cookie, secret, "Sec-Fetch-Site: none"}, 403, ""},
      {"/__quorvane/attachment/att_1", {cookie, same_origin, secret}, 200, content},
      {"/__quorvane/attachment/a%2Fb%20%C3%BC", {cookie, same_origin, secret}, 200, content},
      {"/__quorvane/attachment/att_2", {cookie, same_origin, secret}, 404, "no att_2"},
      {"/__quorvane/attachment/att_locked", {cookie, same_origin, secret}, 423, "vault is locked"},
      {"/__quorvane/attachment/%zz", {cookie, same_origin, secret}, 400, "invalid request path"},
      {"/__quorvane/attachment/", {cookie, same_origin, secret}, 404, ""},
  };
  // The cookie replayed with every header a browser would send, but no secret or a wrong one.
  const std::vector<std::string> forged_proofs = {
      "",
      fmt::format("{}: {}", kBridgeSessionHeader, std::string(64, '0')),
      fmt::format("{}: {}", kBridgeSessionHeader, session.cookie.substr(session.cookie.find('=') + 1)),
      fmt::format("{}: {}", kBridgeSessionHeader, token_),
      fmt::format("{}: {}0", kBridgeSessionHeader, session.secret),
      fmt::format("{}: {}", kBridgeSessionHeader, session.secret.substr(1)),
  };
  // Six proofs times four ids make 24 more cases, all expecting the same empty 403 whether the id
  // exists, is missing, is locked or would be held.
  for (const auto& forged : forged_proofs) {
    for (const std::string id : {"att_1", "att_2", "att_locked", "att_held"}) {
      std::vector<std::string> headers = {cookie, same_origin, "Origin: " + origin_};
      if (!forged.empty()) headers.push_back(forged);
      cases.push_back({"/__quorvane/attachment/" + id, headers, 403, ""});
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + (c.headers.empty() ? "" : c.headers.back()));
    const auto answer = get(c.target, c.headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    if (c.status == 200) {
      // The fake application says image/png, but the route sends a neutral type and forbids
      // sniffing, so a browser does not render the bytes as a document of the bridge's origin.
      EXPECT_EQ(answer.header("content-type"), "application/octet-stream");
      EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
      EXPECT_EQ(answer.header("cross-origin-resource-policy"), "same-origin");
    }
  }
  // Only "att_held" leaves a trace in this count, so it shows that none of the forged requests for
  // it reached the application.
  EXPECT_EQ(application_.held_count(), 0u) << "a refused request reads nothing";
}

// Which of two Host headers names the server is anybody's guess: neither is taken.
TEST_F(BridgeServerTest, TwoHostHeadersAreRefusedWith400) {
  const auto session = sign_in();
  const std::string other_host = "Host: evil.example";
  for (const auto& target : {std::string("/"), std::string("/__quorvane/attachment/att_1")}) {
    // get has already written the right Host, so this adds a second. The cookie, the site header
    // and the secret are all valid, which leaves the doubled Host as the only reason to refuse.
    const auto answer = get(target, {other_host, "Cookie: " + session.cookie, "Sec-Fetch-Site: same-origin",
                                     fmt::format("{}: {}", kBridgeSessionHeader, session.secret)});
    EXPECT_EQ(answer.status, 400u) << target;
    EXPECT_EQ(answer.body, "") << target;
  }
}

// Reads a page gave up (its connection closed) give their places back at
// once, and the application hears they are no longer wanted.
TEST_F(BridgeServerTest, AttachmentReadsAtOnceAreBoundedAndAGivenUpReadFreesItsPlace) {
  const auto session = sign_in();
  const auto request = [&](std::string_view id) {
    return fmt::format("GET /__quorvane/attachment/{} HTTP/1.1\r\nHost: {}\r\nCookie: {}\r\n"
                       "Sec-Fetch-Site: same-origin\r\n{}: {}\r\n\r\n",
                       id, host_, session.cookie, kBridgeSessionHeader, session.secret);
  };
  // Returns the count it finds even after a timeout, so a failed assertion shows how many reads
  // did arrive.
  const auto wait_for_held = [&](std::size_t count) {
    testing::eventually([&] { return application_.held_count() >= count; }, std::chrono::seconds(30));
    return application_.held_count();
  };
  std::vector<std::thread> readers;
  // Sized in advance so that each thread writes only its own slot, with no lock; the slots are
  // read after the join. A failed fetch leaves 0.
  std::vector<unsigned> held_statuses(kAttachmentReads);
  for (std::size_t i = 0; i < kAttachmentReads; ++i) {
    // fetch blocks until its answer comes, so each held read needs a thread of its own. The index
    // is captured by value because the loop goes on changing it.
    readers.emplace_back([&, i] {
      auto answer = fetch(port_, request("att_held"), std::chrono::seconds(30));
      held_statuses[i] = answer ? answer->status : 0;
    });
  }
  ASSERT_EQ(wait_for_held(kAttachmentReads), kAttachmentReads);
  // The application would answer this id at once. The 503 therefore comes from the bridge, which
  // has both of its places taken.
  auto refused = fetch(port_, request("att_1"));
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 503u);

  // Also empties the held list, so the second half of the test counts its reads from zero.
  application_.release_held();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(held_statuses, std::vector<unsigned>(kAttachmentReads, 200u));
  auto served = fetch(port_, request("att_1"));
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(served->status, 200u);

  // The page scrolls on: its reads are cut off before the application answers.
  {
    // Leaving this block destroys the connections, and that is how the page hangs up.
    std::vector<std::unique_ptr<net::testing::OpenConnection>> given_up;
    for (std::size_t i = 0; i < kAttachmentReads; ++i) {
      given_up.push_back(std::make_unique<net::testing::OpenConnection>(port_));
      given_up.back()->send(request("att_held"));
    }
    // Both reads must have reached the application before the connections close; otherwise the
    // wait for unwanted reads below could succeed with nothing held.
    ASSERT_EQ(wait_for_held(kAttachmentReads), kAttachmentReads);
  }
  EXPECT_TRUE(testing::eventually([&] { return application_.wanted_count() == 0; }, std::chrono::seconds(30)));
  EXPECT_EQ(application_.wanted_count(), 0u);
  std::optional<unsigned> status;
  // The places may take a moment to come free, so 503 is retried. Anything else ends the wait, a
  // failed fetch included: its empty status differs from 503 and then fails the check for 200.
  testing::eventually(
      [&] {
        auto answer = fetch(port_, request("att_1"));
        status = answer ? std::optional(answer->status) : std::nullopt;
        return status != 503u;
      },
      std::chrono::seconds(30));
  EXPECT_EQ(status, 200u) << "the places of the reads given up are free while the application still holds them";
}

TEST_F(BridgeServerTest, StopClosesThePagesAndTheListener) {
  const auto session = sign_in();
  PageSocket page;
  ASSERT_TRUE(open_page(page, session));
  // TearDown stops the server again, which relies on stop being harmless when repeated.
  server_->stop();
  EXPECT_EQ(page.receive(), std::nullopt);
  EXPECT_FALSE(PageSocket().connect(port_, session.cookie, origin_));
}

}  // namespace
}  // namespace quorvane::shell
