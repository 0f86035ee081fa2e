#include "net/http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "net/loopback_probe.hpp"

namespace quorvane::net {
namespace {

using testing::accepts_connections;
using testing::exchange;
using testing::fetch;
using testing::request_text;
using testing::WebSocketProbe;

// Tests of who gives way open connections one after another and expect each
// to be a candidate as soon as it came.
constexpr std::chrono::milliseconds kNoGrace{0};
// Longer than any of these tests runs, so the grace cannot end within one.
constexpr std::chrono::milliseconds kLongGrace{60'000};

struct Greeting {
  std::string name;
  std::uint32_t times = 0;
  static constexpr std::string_view json_name = "Greeting";
  static constexpr auto json_fields() {
    return std::tuple{json::field("name", &Greeting::name), json::field("times", &Greeting::times)};
  }
};

std::string body_text(const HttpResponse& response) { return {response.body.begin(), response.body.end()}; }

HttpRouter sample_router() {
  HttpRouter router;
  router.get("/items/{id}", [](HttpRequest& request) {
    return HttpResponse::text(200, "item " + std::string(request.path_param("id")));
  });
  router.post("/items/{id}", [](HttpRequest&) { return HttpResponse::empty(201); });
  router.get("/health", [](HttpRequest& request) {
    return HttpResponse::text(200, request.method == HttpMethod::Head ? "head" : "ok");
  });
  router.post("/greet", [](HttpRequest& request) {
    auto greeting = read_json_body<Greeting>(request);
    if (!greeting) return std::move(greeting.error());
    return HttpResponse::text(200, greeting->name + "x" + std::to_string(greeting->times));
  });
  return router;
}

HttpRequest request(HttpMethod method, std::string path) {
  HttpRequest out;
  out.method = method;
  out.path = std::move(path);
  return out;
}

TEST(HttpRouter, AnswersByPathAndMethod) {
  struct Case {
    HttpMethod method;
    std::string path;
    std::uint16_t status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {HttpMethod::Get, "/items/42", 200, "item 42"},
      {HttpMethod::Get, "/items/a%20b", 200, "item a b"},
      {HttpMethod::Post, "/items/42", 201, ""},
      {HttpMethod::Get, "/items/", 404, ""},
      {HttpMethod::Get, "/items/42/", 404, ""},
      {HttpMethod::Get, "/items", 404, ""},
      {HttpMethod::Get, "/nothing", 404, ""},
      {HttpMethod::Get, "/", 404, ""},
      {HttpMethod::Delete, "/items/42", 405, ""},
      {HttpMethod::Put, "/health", 405, ""},
      {HttpMethod::Get, "/health", 200, "ok"},
      {HttpMethod::Head, "/health", 200, "head"},
      {HttpMethod::Get, "/items/%FF", 400, "invalid percent-encoding in path"},
  };
  const auto router = sample_router();
  for (const auto& c : cases) {
    auto req = request(c.method, c.path);
    auto answer = router.dispatch(req);
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(body_text(answer), c.body) << c.path;
  }
}

TEST(HttpRouter, MethodNotAllowedListsTheRouteMethods) {
  const auto router = sample_router();
  auto req = request(HttpMethod::Delete, "/items/1");
  auto answer = router.dispatch(req);
  EXPECT_EQ(answer.status, 405);
  EXPECT_EQ(answer.header("allow"), "GET,HEAD,POST");
}

TEST(HttpRouter, HandlerThatThrowsAnswers500) {
  HttpRouter router;
  router.get("/boom", [](HttpRequest&) -> HttpResponse { throw std::runtime_error("boom"); });
  auto req = request(HttpMethod::Get, "/boom");
  EXPECT_EQ(router.dispatch(req).status, 500);
}

TEST(JsonBody, RefusalsFollowTheBodyKind) {
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    std::uint16_t status;
  };
  const std::vector<Case> cases = {
      {std::nullopt, R"({"name":"a","times":1})", 415},
      {"text/plain", R"({"name":"a","times":1})", 415},
      {"application/jsonx", R"({"name":"a","times":1})", 415},
      {"application/json", R"({"name":"a","times":)", 400},
      {"application/json", "", 400},
      {"application/json", R"({"name":"a"})", 422},
      {"application/json", R"({"name":"a","times":-1})", 422},
      {"application/json", R"({"name":"a","name":"b","times":1})", 422},
      {"application/json", R"({"name":"a","times":2})", 200},
      {"Application/JSON; charset=utf-8", R"({"name":"a","times":2})", 200},
      {"application/vnd.quorvane+json", R"({"name":"a","times":2})", 200},
  };
  const auto router = sample_router();
  for (const auto& c : cases) {
    auto req = request(HttpMethod::Post, "/greet");
    if (c.content_type) req.headers.emplace_back("Content-Type", *c.content_type);
    req.body = c.body;
    auto answer = router.dispatch(req);
    EXPECT_EQ(answer.status, c.status) << c.content_type.value_or("(none)") << " " << c.body;
    if (c.status == 200) {
      EXPECT_EQ(body_text(answer), "ax2");
    }
  }
}

class HttpServerTest : public ::testing::Test {
 protected:
  std::uint16_t start(HttpRouter router, HttpServerTiming timing = {}, HttpServerLimits limits = {}) {
    auto listener = HttpListener::bind(runtime_.executor(), "127.0.0.1:0");
    EXPECT_TRUE(listener.has_value());
    const auto port = listener->port();
    control_ = HttpServerControl::serve(std::move(*listener), std::move(router), timing, limits);
    return port;
  }
  void TearDown() override {
    if (control_) control_->stop();
  }

  // WebSocket sessions the echo routes ended. A session may end after its
  // test did, so this outlives the run time; declared first, it goes last.
  std::atomic<int> ended_{0};
  testing::TestRuntime runtime_;
  std::optional<HttpServerControl> control_;
};

TEST_F(HttpServerTest, ServesRoutesOverOneKeptAliveConnection) {
  const auto port = start(sample_router());
  ASSERT_NE(port, 0);
  auto answers = exchange(port, {request_text("GET", "/items/7"), request_text("HEAD", "/health"),
                                 request_text("GET", "/missing"), request_text("PATCH", "/health")});
  ASSERT_TRUE(answers.has_value()) << answers.error();
  ASSERT_EQ(answers->size(), 4u);
  EXPECT_EQ((*answers)[0].status, 200u);
  EXPECT_EQ((*answers)[0].body, "item 7");
  EXPECT_EQ((*answers)[0].header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ((*answers)[1].status, 200u);
  EXPECT_EQ((*answers)[1].body, "");
  EXPECT_EQ((*answers)[1].header("content-length"), "4");
  EXPECT_EQ((*answers)[2].status, 404u);
  EXPECT_EQ((*answers)[2].body, "");
  EXPECT_EQ((*answers)[3].status, 405u);
  EXPECT_FALSE((*answers)[3].connection_closed);
}

TEST_F(HttpServerTest, BodyLimitRefusesOneByteMore) {
  constexpr std::size_t limit = 1000;
  HttpRouter router;
  router.set_body_limit(limit);
  router.post("/echo", [](HttpRequest& r) { return HttpResponse::text(200, std::to_string(r.body.size())); });
  const auto port = start(std::move(router));

  auto exact = fetch(port, request_text("POST", "/echo", "application/octet-stream", std::string(limit, 'a')));
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(exact->status, 200u);
  EXPECT_EQ(exact->body, "1000");

  auto over = fetch(port, request_text("POST", "/echo", "application/octet-stream", std::string(limit + 1, 'a')));
  ASSERT_TRUE(over.has_value()) << over.error();
  EXPECT_EQ(over->status, 413u);
  EXPECT_TRUE(over->body.starts_with("Failed to buffer the request body")) << over->body;
  EXPECT_TRUE(over->connection_closed);

  // A chunked body that grows past the limit is refused the same way.
  std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  chunked += "3e8\r\n" + std::string(1000, 'b') + "\r\n1\r\nb\r\n0\r\n\r\n";
  auto chunked_over = fetch(port, chunked);
  ASSERT_TRUE(chunked_over.has_value()) << chunked_over.error();
  EXPECT_EQ(chunked_over->status, 413u);
}

TEST_F(HttpServerTest, MalformedRequestAnswers400) {
  const auto port = start(sample_router());
  auto answer = fetch(port, "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: nope\r\n\r\n");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->status, 400u);
  auto bad_path = fetch(port, request_text("GET", "/items/%zz"));
  ASSERT_TRUE(bad_path.has_value()) << bad_path.error();
  EXPECT_EQ(bad_path->status, 400u);
}

TEST_F(HttpServerTest, ContinuesAfterExpect100) {
  const auto port = start(sample_router());
  testing::OpenConnection connection(port);
  ASSERT_TRUE(connection.connected());
  const std::string body = R"({"name":"n","times":3})";
  connection.send("POST /greet HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
                  "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n");
  auto interim = connection.read_answer();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100u);
  connection.send(body);
  auto answer = connection.read_answer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->body, "nx3");
}

TEST_F(HttpServerTest, StopRefusesNewConnectionsClosesIdleOnesAndFinishesARequestInProgress) {
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  HttpRouter router = sample_router();
  router.get("/slow", [&entered, released](HttpRequest&) {
    entered.count_down();
    released.wait();
    return HttpResponse::text(200, "finished");
  });
  // Three threads: one stuck in the slow handler, the others free for the stop.
  testing::TestRuntime runtime(3);
  auto listener = HttpListener::bind(runtime.executor(), "127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  const auto port = listener->port();
  auto control = HttpServerControl::serve(std::move(*listener), std::move(router));

  testing::OpenConnection idle(port);
  ASSERT_TRUE(idle.connected());
  idle.send(request_text("GET", "/health"));
  ASSERT_TRUE(idle.read_answer().has_value());

  auto slow = std::async(std::launch::async, [port] { return fetch(port, request_text("GET", "/slow")); });
  entered.wait();
  control.stop();
  EXPECT_TRUE(idle.closed_by_peer());
  // The listening socket closes on its own strand, possibly a moment later.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (accepts_connections(port) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(accepts_connections(port));
  release.set_value();
  auto answer = slow.get();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->body, "finished");
  EXPECT_TRUE(answer->connection_closed);
  control.stop();  // a second stop changes nothing
}

// The run time is busy elsewhere when the server stops: its port is free
// the moment `stop` returns, even after a connection was served, so a new
// server binds it at once.
TEST(HttpServerPort, AStoppedServerLetsItsPortGoAtOnce) {
  testing::TestRuntime runtime(1);
  auto listener = HttpListener::bind(runtime.executor(), "127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  const std::uint16_t port = listener->port();
  auto control = HttpServerControl::serve(std::move(*listener), sample_router());
  auto served = fetch(port, request_text("GET", "/health"));
  ASSERT_TRUE(served.has_value()) << served.error();

  std::latch busy(1);
  std::promise<void> release;
  boost::asio::post(runtime.executor(), [&busy, done = release.get_future()] {
    busy.count_down();
    done.wait();
  });
  busy.wait();
  control.stop();
  auto again = HttpListener::bind(runtime.executor(), "127.0.0.1:" + std::to_string(port));
  release.set_value();
  ASSERT_TRUE(again.has_value()) << again.error().message;
  auto restarted = HttpServerControl::serve(std::move(*again), sample_router());
  auto answer = fetch(port, request_text("GET", "/health"));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->body, "ok");
  restarted.stop();
}

HttpRouter echo_router(std::atomic<int>& ended) {
  HttpRouter router;
  router.websocket(
      "/ws",
      [&ended](ServerWebSocket socket) -> boost::asio::awaitable<void> {
        while (auto message = co_await socket.read()) {
          if (message->kind != ServerWebSocket::MessageKind::Text) continue;
          if (!co_await socket.write_text("echo " + message->data + " from " + socket.remote_address())) break;
        }
        ended.fetch_add(1);
      },
      16);
  router.route_async(HttpMethod::Get, "/later", [](HttpRequest& request) -> boost::asio::awaitable<HttpResponse> {
    co_return HttpResponse::text(200, "later " + request.remote_address);
  });
  return router;
}

TEST_F(HttpServerTest, WebSocketRouteEchoesAndWaitingRouteAnswers) {
  const auto port = start(echo_router(ended_));
  WebSocketProbe client;
  ASSERT_TRUE(client.connect(port, "/ws"));
  ASSERT_TRUE(client.send("hi"));
  EXPECT_EQ(client.receive(), "echo hi from 127.0.0.1");

  auto later = fetch(port, request_text("GET", "/later"));
  ASSERT_TRUE(later.has_value()) << later.error();
  EXPECT_EQ(later->body, "later 127.0.0.1");
  // A plain GET on a WebSocket route is refused.
  auto plain = fetch(port, request_text("GET", "/ws"));
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(plain->status, 400u);

  // A message over the route's limit ends the connection.
  ASSERT_TRUE(client.send(std::string(17, 'x')));
  EXPECT_EQ(client.receive(), std::nullopt);
  EXPECT_FALSE(control_->failure().has_value());
}

TEST_F(HttpServerTest, GateRefusesBeforeAnyRouteAndBeforeAnUpgrade) {
  auto router = echo_router(ended_);
  router.set_gate([](const HttpRequest& request) -> std::optional<HttpResponse> {
    if (request.header("x-pass") == "yes") return std::nullopt;
    return HttpResponse::empty(401);
  });
  const auto port = start(std::move(router));
  WebSocketProbe refused;
  EXPECT_FALSE(refused.connect(port, "/ws"));
  for (const char* target : {"/later", "/nowhere"}) {
    auto answer = fetch(port, request_text("GET", target));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->status, 401u) << target;
    EXPECT_EQ(answer->body, "");
  }
  auto passed = fetch(port, request_text("GET", "/later", {}, {}, {"X-Pass: yes"}));
  ASSERT_TRUE(passed.has_value()) << passed.error();
  EXPECT_EQ(passed->status, 200u);
  EXPECT_EQ(ended_.load(), 0);
}

TEST_F(HttpServerTest, StopClosesOpenWebSockets) {
  const auto port = start(echo_router(ended_));
  WebSocketProbe client;
  ASSERT_TRUE(client.connect(port, "/ws"));
  ASSERT_TRUE(client.send("a"));
  ASSERT_TRUE(client.receive().has_value());
  control_->stop();
  EXPECT_EQ(client.receive(), std::nullopt);
  EXPECT_FALSE(control_->failure().has_value());
}

// A stop runs when the program locks, switches transports and exits,
// whatever its run time is doing then: every thread busy elsewhere, or the
// run time stopped already, to be destroyed with the server's tasks still
// in it. Open then: a WebSocket session, an idle kept-alive connection and
// a request whose body is half sent.
TEST(HttpServerStop, AStopIsSafeWhateverTheRunTimeIsDoing) {
  enum class RunTime { Busy, Stopped };
  for (const auto when : {RunTime::Busy, RunTime::Stopped}) {
    SCOPED_TRACE(when == RunTime::Busy ? "busy" : "stopped");
    std::atomic<int> ended{0};
    auto runtime = std::make_unique<testing::TestRuntime>(2);
    auto router = echo_router(ended);
    router.post("/upload", [](HttpRequest& request) { return HttpResponse::text(200, std::to_string(request.body.size())); });
    router.get("/health", [](HttpRequest&) { return HttpResponse::text(200, "ok"); });
    auto listener = HttpListener::bind(runtime->executor(), "127.0.0.1:0");
    ASSERT_TRUE(listener.has_value());
    const auto port = listener->port();
    const auto control = HttpServerControl::serve(std::move(*listener), std::move(router));

    WebSocketProbe session;
    ASSERT_TRUE(session.connect(port, "/ws"));
    testing::OpenConnection idle(port);
    idle.send(request_text("GET", "/health"));
    ASSERT_TRUE(idle.read_answer().has_value());
    // Told to go on, the upload is past its head: a request in progress.
    testing::OpenConnection uploading(port);
    uploading.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n");
    const auto told = uploading.read_answer(true);
    ASSERT_TRUE(told.has_value());
    ASSERT_EQ(told->status, 100u);
    uploading.send("half");

    if (when == RunTime::Busy) {
      std::latch busy(2);
      std::promise<void> release;
      const auto go_on = release.get_future().share();
      for (int thread = 0; thread < 2; ++thread) {
        boost::asio::post(runtime->executor(), [&busy, go_on] {
          busy.count_down();
          go_on.wait();
        });
      }
      busy.wait();
      control.stop();
      release.set_value();
      EXPECT_EQ(session.receive(), std::nullopt);
      EXPECT_TRUE(idle.closed_by_peer());
      // The request in progress finishes, and its connection closes.
      uploading.send(std::string(96, 'x'));
      const auto answer = uploading.read_answer();
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->body, "100");
      EXPECT_TRUE(answer->connection_closed);
    } else {
      runtime->stop_and_join();
      control.stop();
    }
    runtime.reset();
    control.stop();  // the server's tasks are gone: nothing to do
  }
}

// ---- bounds on connections ----

// Connections that start a request head and never finish it, each from the
// loopback address it names, in the order given.
std::vector<std::unique_ptr<testing::OpenConnection>> half_sent_heads(std::uint16_t port,
                                                                      const std::vector<std::string>& addresses) {
  std::vector<std::unique_ptr<testing::OpenConnection>> held;
  for (const auto& address : addresses) {
    held.push_back(std::make_unique<testing::OpenConnection>(port, address));
    EXPECT_TRUE(held.back()->connected()) << address;
    held.back()->send("GET /health HTTP/1.1\r\nHost: x\r\n");
  }
  return held;
}

HttpRouter bounded_router(std::atomic<int>& ended) {
  auto router = echo_router(ended);
  router.get("/health", [](HttpRequest&) { return HttpResponse::text(200, "ok"); });
  return router;
}

// Past the bound in total, the address with the most connections waiting
// for their request head loses its oldest first: the lone connection of a
// quieter address stays, though it is the oldest. That address's own
// newcomer is refused rather than cut a colleague's head. A WebSocket
// session and a new request for /health are still served.
TEST_F(HttpServerTest, PastTheTotalBoundTheBusiestAddressLosesItsOldestWaitingConnectionsAndSessionsStay) {
  const auto port = start(bounded_router(ended_), {}, {.max_connections = 6, .address_share = 5, .newcomer_grace = kNoGrace});
  WebSocketProbe session;
  ASSERT_TRUE(session.connect(port, "/ws"));
  ASSERT_TRUE(session.send("a"));
  ASSERT_TRUE(session.receive().has_value());

  std::vector<std::string> addresses = {"127.0.0.3"};
  for (int i = 0; i < 5; ++i) addresses.emplace_back("127.0.0.2");
  for (int i = 0; i < 2; ++i) addresses.emplace_back("127.0.0.4");
  auto held = half_sent_heads(port, addresses);
  // 8 heads beside the session in 6 places: the fifth of 127.0.0.2 is
  // refused, and its two oldest give way to 127.0.0.4.
  for (const std::size_t i : {1u, 2u}) EXPECT_TRUE(held[i]->closed_by_peer()) << i;
  EXPECT_EQ(held[5]->read_answer().value_or(testing::ProbeAnswer{}).status, 503u);
  for (const std::size_t i : {0u, 3u, 4u, 6u, 7u}) {
    held[i]->send("\r\n");
    const auto answer = held[i]->read_answer();
    ASSERT_TRUE(answer.has_value()) << i;
    EXPECT_EQ(answer->status, 200u);
  }
  ASSERT_TRUE(session.send("b"));
  EXPECT_EQ(session.receive(), "echo b from 127.0.0.1");
  const auto health = fetch(port, request_text("GET", "/health"));
  ASSERT_TRUE(health.has_value()) << health.error();
  EXPECT_EQ(health->status, 200u);
  EXPECT_EQ(ended_.load(), 0);
}

// With every place of its address taken by sessions, a new connection from
// that address is refused and told why.
TEST_F(HttpServerTest, WhenNoConnectionWaitsANewOneIsRefusedWith503) {
  const auto port = start(bounded_router(ended_), {}, {.max_connections = 2, .address_share = 2});
  auto first = std::make_unique<WebSocketProbe>();
  WebSocketProbe second;
  ASSERT_TRUE(first->connect(port, "/ws"));
  ASSERT_TRUE(second.connect(port, "/ws"));
  const auto refused = fetch(port, request_text("GET", "/health"));
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_EQ(refused->status, 503u);
  EXPECT_EQ(refused->body, "too many connections");
  ASSERT_TRUE(second.send("x"));
  EXPECT_EQ(second.receive(), "echo x from 127.0.0.1");

  first.reset();  // its place is given back once the server sees it close
  unsigned status = 503;
  for (int attempt = 0; attempt < 500 && status == 503; ++attempt) {
    const auto health = fetch(port, request_text("GET", "/health"));
    ASSERT_TRUE(health.has_value()) << health.error();
    status = health->status;
  }
  EXPECT_EQ(status, 200u);
}

// A request head has a short deadline from the connection's start; a
// kept-alive connection may stay quiet longer between requests.
TEST_F(HttpServerTest, AHeadThatDoesNotCompleteInTimeClosesItsConnection) {
  HttpServerTiming timing;
  timing.head_timeout = std::chrono::milliseconds(300);
  const auto port = start(bounded_router(ended_), timing);
  testing::OpenConnection kept(port);
  kept.send(request_text("GET", "/health"));
  ASSERT_TRUE(kept.read_answer().has_value());
  auto trickling = half_sent_heads(port, {"127.0.0.2"});
  trickling[0]->send("X-Slow: a");
  EXPECT_TRUE(trickling[0]->closed_by_peer());
  // Quiet for longer than a head may take, and still served.
  kept.send(request_text("GET", "/health"));
  const auto again = kept.read_answer();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200u);
}

// ---- bodies that cost before they are checked ----

// A chunk-size line, its extension or a trailer that never ends is refused
// once the connection's bounded buffer is full, not kept whole.
TEST_F(HttpServerTest, AChunkLineOrTrailerWithoutAnEndIsRefusedAndClosed) {
  HttpRouter router;
  router.set_body_limit(1000);
  router.post("/echo", [](HttpRequest& r) { return HttpResponse::text(200, std::to_string(r.body.size())); });
  const auto port = start(std::move(router));
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string start;
    char filler;
  };
  const std::vector<Case> cases = {
      {"extension", head + "10;name=", 'e'},
      {"trailer", head + "1\r\na\r\n0\r\nX-Trailer: ", 't'},
      {"trailer fields", head + "0\r\n", 'f'},
  };
  for (const auto& c : cases) {
    testing::OpenConnection connection(port);
    ASSERT_TRUE(connection.connected());
    connection.send(c.start);
    // Far more than the head and body limits together; a server that keeps
    // it all never answers.
    const std::string piece(64 * 1024, c.filler);
    for (int i = 0; i < 32; ++i) connection.send(c.filler == 'f' ? "X-F: " + piece + "\r\n" : piece);
    const auto answer = connection.read_answer();
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_EQ(answer->status, 400u) << c.name;
    EXPECT_TRUE(connection.closed_by_peer()) << c.name;
  }
  // The server goes on serving.
  auto fine = fetch(port, request_text("POST", "/echo", "text/plain", "abc"));
  ASSERT_TRUE(fine.has_value()) << fine.error();
  EXPECT_EQ(fine->body, "3");
}

// Gate, route, length and content type are decided on the head: a request
// announcing a body that never comes is answered at once and closed.
TEST_F(HttpServerTest, RefusalsComeOnTheHeadWithoutWaitingForTheBody) {
  HttpRouter router = sample_router();
  router.set_body_limit(100'000);
  router.post("/json", [](HttpRequest&) { return HttpResponse::empty(204); }, RequestBody::Json);
  router.set_gate([](const HttpRequest& request) -> std::optional<HttpResponse> {
    if (request.header("x-pass") == "no") return HttpResponse::empty(401);
    return std::nullopt;
  });
  const auto port = start(std::move(router));
  struct Case {
    std::string request;
    unsigned status;
  };
  auto head = [](std::string_view target, std::string extra) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\n{}Content-Length: 60000\r\n\r\n", target, extra);
  };
  const std::vector<Case> cases = {
      {head("/greet", "X-Pass: no\r\n"), 401},
      {head("/nowhere", ""), 404},
      {head("/health", ""), 405},
      {"POST /greet HTTP/1.1\r\nHost: x\r\nContent-Length: 100001\r\n\r\n", 413},
      {head("/json", "Content-Type: text/plain\r\n"), 415},
  };
  for (const auto& c : cases) {
    testing::OpenConnection connection(port);
    connection.send(c.request);
    const auto answer = connection.read_answer(false, std::chrono::seconds(3));
    ASSERT_TRUE(answer.has_value()) << c.status;
    EXPECT_EQ(answer->status, c.status);
    EXPECT_TRUE(answer->connection_closed) << c.status;
  }
  // Without a body pending, a refused request keeps its connection.
  auto answers = exchange(port, {request_text("GET", "/nowhere"), request_text("GET", "/health")});
  ASSERT_TRUE(answers.has_value()) << answers.error();
  EXPECT_EQ((*answers)[1].status, 200u);
}

// A body has its own short deadline, scaled by its length at the least rate.
TEST_F(HttpServerTest, ABodyThatDoesNotArriveInTimeClosesItsConnection) {
  HttpServerTiming timing;
  timing.body_timeout = std::chrono::milliseconds(200);
  timing.body_min_bytes_per_second = 1'000'000;
  const auto port = start(sample_router(), timing);
  testing::OpenConnection stalled(port);
  stalled.send("POST /greet HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{");
  EXPECT_TRUE(stalled.closed_by_peer(std::chrono::seconds(3)));
  // One that keeps its pace is served.
  testing::OpenConnection steady(port);
  const std::string body = R"({"name":"n","times":3})";
  steady.send(fmt::format("POST /greet HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Content-Length: {}\r\n\r\n{}",
                          body.size(), body.substr(0, 5)));
  steady.send(body.substr(5));
  const auto answer = steady.read_answer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "nx3");
}

// Connections whose body is awaited give their place to newcomers, oldest
// first, as those waiting for a head do.
TEST_F(HttpServerTest, ConnectionsWaitingForTheirBodyGiveWay) {
  const auto port = start(sample_router(), {}, {.max_connections = 4, .address_share = 4, .newcomer_grace = kNoGrace});
  std::vector<std::unique_ptr<testing::OpenConnection>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<testing::OpenConnection>(port, "127.0.0.2"));
    stalled.back()->send(
        "POST /greet HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 60000\r\n\r\n");
    // Its head is taken in before the next one comes.
    EXPECT_FALSE(stalled.back()->closed_by_peer(std::chrono::milliseconds(50)));
  }
  const auto health = fetch(port, request_text("GET", "/health"));
  ASSERT_TRUE(health.has_value()) << health.error();
  EXPECT_EQ(health->status, 200u);
  EXPECT_TRUE(stalled[0]->closed_by_peer());
}

// A body that keeps coming is not the first to give way. Every place is
// taken, each from an address of its own, by connections that send half a
// head and nothing more, and by one upload. Each newcomer pushes out the
// oldest silent one; once it has, the upload sends a few more bytes. The
// body counts as stalled only after far longer than a step takes on a
// loaded machine, so only the order of giving way is tried here.
TEST_F(HttpServerTest, AnUploadThatKeepsComingOutlastsConnectionsThatSentNothing) {
  constexpr std::size_t kPlaces = 6;
  // The test is about the order of giving way, not about how fast a loaded
  // machine takes its steps: no head or body runs out of time meanwhile.
  HttpServerTiming unhurried;
  unhurried.head_timeout = std::chrono::minutes(1);
  unhurried.body_timeout = std::chrono::minutes(1);
  const auto port = start(sample_router(), unhurried,
                          {.max_connections = kPlaces,
                           .address_share = kPlaces,
                           .newcomer_grace = kNoGrace,
                           .body_stall = std::chrono::minutes(1)});
  std::vector<std::unique_ptr<testing::OpenConnection>> silent;
  const auto add_silent = [&] {
    silent.push_back(std::make_unique<testing::OpenConnection>(port, fmt::format("127.0.1.{}", silent.size() + 1)));
    silent.back()->send("GET /health HTTP/1.1\r\n");
  };
  for (std::size_t i = 0; i + 1 < kPlaces; ++i) add_silent();

  const std::string body = R"({"name":")" + std::string(200, 'n') + R"(","times":1})";
  testing::OpenConnection upload(port, "127.0.0.2");
  upload.send(fmt::format("POST /greet HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Expect: 100-continue\r\nContent-Length: {}\r\n\r\n",
                          body.size()));
  // Connections are taken in in the order they came, so the silent ones are
  // in, and the upload's body is awaited from here on.
  ASSERT_EQ(upload.read_answer(true).value_or(testing::ProbeAnswer{}).status, 100u);
  constexpr std::size_t kSteps = 20;
  constexpr std::size_t kStepBytes = 10;
  for (std::size_t i = 0; i < kSteps; ++i) {
    add_silent();
    ASSERT_TRUE(silent[i]->closed_by_peer()) << "step " << i << ": the upload went first";
    upload.send(std::string_view(body).substr(i * kStepBytes, kStepBytes));
  }
  upload.send(std::string_view(body).substr(kSteps * kStepBytes));
  const auto answer = upload.read_answer();
  ASSERT_TRUE(answer.has_value()) << "the upload was closed to make room";
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->body, std::string(200, 'n') + "x1");
}

// A WebSocket route for peers that prove themselves in the session: a small
// message limit and a place given up to newcomers until the handler trusts.
HttpRouter vouching_router() {
  HttpRouter router;
  router.websocket(
      "/ws",
      [](ServerWebSocket socket) -> boost::asio::awaitable<void> {
        while (auto message = co_await socket.read()) {
          if (message->data == "proof") socket.trust();
          if (!co_await socket.write_text(fmt::format("got {}", message->data.size()))) break;
        }
      },
      WebSocketLimits{.max_message_bytes = 1000, .untrusted_message_bytes = 16, .skipped_message_bytes = std::nullopt});
  router.get("/health", [](HttpRequest&) { return HttpResponse::text(200, "ok"); });
  return router;
}

TEST_F(HttpServerTest, AnUntrustedWebSocketTakesSmallMessagesUntilTrusted) {
  const auto port = start(vouching_router());
  WebSocketProbe unproven;
  ASSERT_TRUE(unproven.connect(port, "/ws"));
  ASSERT_TRUE(unproven.send(std::string(16, 'a')));
  EXPECT_EQ(unproven.receive(), "got 16");
  ASSERT_TRUE(unproven.send(std::string(17, 'a')));
  EXPECT_EQ(unproven.receive(), std::nullopt);

  WebSocketProbe proven;
  ASSERT_TRUE(proven.connect(port, "/ws"));
  ASSERT_TRUE(proven.send("proof"));
  EXPECT_EQ(proven.receive(), "got 5");
  ASSERT_TRUE(proven.send(std::string(1000, 'b')));
  EXPECT_EQ(proven.receive(), "got 1000");
}

TEST_F(HttpServerTest, UntrustedWebSocketsGiveWayAndTrustedOnesStay) {
  const auto port = start(vouching_router(), {}, {.max_connections = 3, .address_share = 3, .newcomer_grace = kNoGrace});
  WebSocketProbe proven;
  ASSERT_TRUE(proven.connect(port, "/ws"));
  ASSERT_TRUE(proven.send("proof"));
  ASSERT_EQ(proven.receive(), "got 5");
  std::vector<std::unique_ptr<WebSocketProbe>> unproven;
  for (int i = 0; i < 2; ++i) {
    unproven.push_back(std::make_unique<WebSocketProbe>("127.0.0.2"));
    ASSERT_TRUE(unproven.back()->connect(port, "/ws"));
    ASSERT_TRUE(unproven.back()->send("x"));
    ASSERT_EQ(unproven.back()->receive(), "got 1");
  }
  const auto health = fetch(port, request_text("GET", "/health"));
  ASSERT_TRUE(health.has_value()) << health.error();
  EXPECT_EQ(health->status, 200u);
  EXPECT_EQ(unproven[0]->receive(), std::nullopt);
  ASSERT_TRUE(unproven[1]->send("y"));
  EXPECT_EQ(unproven[1]->receive(), "got 1");
  ASSERT_TRUE(proven.send("z"));
  EXPECT_EQ(proven.receive(), "got 1");
}

// Sessions that proved themselves from `address`, each answered once.
std::vector<std::unique_ptr<WebSocketProbe>> proven_sessions(std::uint16_t port, const std::string& address,
                                                             int count) {
  std::vector<std::unique_ptr<WebSocketProbe>> sessions;
  for (int i = 0; i < count; ++i) {
    sessions.push_back(std::make_unique<WebSocketProbe>(address));
    EXPECT_TRUE(sessions.back()->connect(port, "/ws")) << address;
    EXPECT_TRUE(sessions.back()->send("proof")) << address;
    EXPECT_EQ(sessions.back()->receive(), "got 5") << address;
  }
  return sessions;
}

// While places are free one address takes as many as it asks for: an
// office or a proxy puts many honest users behind one address.
TEST_F(HttpServerTest, WhilePlacesAreFreeOneAddressTakesAsManyAsItAsksFor) {
  const auto port = start(vouching_router(), {}, {.max_connections = 20, .address_share = std::nullopt});
  auto crowd = proven_sessions(port, "127.0.0.2", 16);
  auto heads = half_sent_heads(port, {"127.0.0.2", "127.0.0.2"});
  for (auto& head : heads) {
    head->send("\r\n");
    const auto answer = head->read_answer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200u);
  }
  for (auto& session : crowd) {
    ASSERT_TRUE(session->send("y"));
    EXPECT_EQ(session->receive(), "got 1");
  }
}

// An address that took every free place gives back what is over its share
// (two of sixteen) to newcomers of other addresses, trusted as its sessions
// are: it cannot keep them out. Once every address holds its share the
// surplus is refused, its own newcomers too, and nobody is cut.
TEST_F(HttpServerTest, AnAddressHoldingEveryPlaceGivesBackWhatIsOverItsShare) {
  const auto port = start(vouching_router(), {}, {.max_connections = 16, .address_share = std::nullopt});
  auto first = proven_sessions(port, "127.0.0.2", 16);
  std::vector<std::vector<std::unique_ptr<WebSocketProbe>>> others;
  for (int host = 3; host < 10; ++host) others.push_back(proven_sessions(port, fmt::format("127.0.0.{}", host), 2));
  for (std::size_t i = 0; i < 14; ++i) EXPECT_EQ(first[i]->receive(), std::nullopt) << i;

  const auto refused = fetch(port, request_text("GET", "/health"));
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_EQ(refused->status, 503u);
  WebSocketProbe own_newcomer("127.0.0.2");
  EXPECT_FALSE(own_newcomer.connect(port, "/ws"));
  for (auto* kept : {first[14].get(), first[15].get(), others.front()[0].get(), others.back()[1].get()}) {
    ASSERT_TRUE(kept->send("z"));
    EXPECT_EQ(kept->receive(), "got 1");
  }
}

// When places run out, a newcomer does not cut a live session of an address
// within its share (here a crowd of three, at its share, beside lone users):
// it is refused, and every session stays.
TEST_F(HttpServerTest, WhenPlacesRunOutSessionsWithinTheirShareStayAndTheSurplusIsRefused) {
  const auto port = start(vouching_router(), {}, {.max_connections = 8, .address_share = 3});
  auto crowd = proven_sessions(port, "127.0.0.2", 3);
  std::vector<std::vector<std::unique_ptr<WebSocketProbe>>> lone;
  for (int host = 3; host < 8; ++host) lone.push_back(proven_sessions(port, fmt::format("127.0.0.{}", host), 1));
  for (const char* from : {"127.0.0.8", "127.0.0.2", "127.0.0.3"}) {
    WebSocketProbe newcomer(from);
    EXPECT_FALSE(newcomer.connect(port, "/ws")) << from;
  }
  for (auto& session : crowd) {
    ASSERT_TRUE(session->send("y"));
    EXPECT_EQ(session->receive(), "got 1");
  }
  for (auto& sessions : lone) {
    ASSERT_TRUE(sessions[0]->send("y"));
    EXPECT_EQ(sessions[0]->receive(), "got 1");
  }
}

// A newcomer never cuts a colleague's handshake (an upgraded session that has
// not proved itself yet) to get in, on a server with free places or on a
// full one; the idle kept-alive connection of its own address gives way,
// though.
TEST_F(HttpServerTest, ANewcomerCutsNoHandshakeOfItsOwnAddressOnlyItsIdleConnection) {
  struct Case {
    const char* name;
    std::size_t places;
    bool idle_colleague;
    unsigned status;
  };
  const Case cases[] = {
      {"server with free places", 8, false, 200},
      {"full server", 3, false, 503},
      {"full server beside an idle connection", 3, true, 200},
  };
  for (const auto& c : cases) {
    const auto port = start(vouching_router(), {}, {.max_connections = c.places, .address_share = 2});
    auto trusted = proven_sessions(port, "127.0.0.1", 1);
    WebSocketProbe handshake;
    ASSERT_TRUE(handshake.connect(port, "/ws")) << c.name;
    ASSERT_TRUE(handshake.send("hello")) << c.name;
    ASSERT_EQ(handshake.receive(), "got 5") << c.name;
    // The colleague's third connection is idle after an answer, or has a
    // request begun.
    std::vector<std::unique_ptr<testing::OpenConnection>> colleague;
    if (c.idle_colleague) {
      colleague.push_back(std::make_unique<testing::OpenConnection>(port));
      colleague[0]->send(request_text("GET", "/health"));
      ASSERT_TRUE(colleague[0]->read_answer().has_value()) << c.name;
    } else {
      colleague = half_sent_heads(port, {"127.0.0.1"});
    }
    // The server counts a connection idle only once its answer has gone: a
    // newcomer before that is refused, which changes nothing, and tries again.
    unsigned status = 0;
    for (int attempt = 0; attempt < 500 && status != c.status && (status == 0 || c.idle_colleague); ++attempt) {
      const auto newcomer = fetch(port, request_text("GET", "/health"));
      ASSERT_TRUE(newcomer.has_value()) << c.name << ": " << newcomer.error();
      status = newcomer->status;
    }
    EXPECT_EQ(status, c.status) << c.name;
    ASSERT_TRUE(handshake.send("proof")) << c.name << ": the handshake was cut";
    EXPECT_EQ(handshake.receive(), "got 5") << c.name << ": the handshake was cut";
    if (c.idle_colleague) {
      EXPECT_TRUE(colleague[0]->closed_by_peer()) << c.name;
    }
    control_->stop();
  }
}

// A newcomer slow to finish its head is not cut while it is new, though it
// is the only connection that waits: the busy address of trusted sessions,
// over its share, gives way instead.
TEST_F(HttpServerTest, ANewcomerStillSendingItsHeadIsSparedAndTheBusyAddressGivesWay) {
  const auto port = start(vouching_router(), {},
                          {.max_connections = 5, .address_share = 3, .newcomer_grace = kLongGrace});
  auto busy = proven_sessions(port, "127.0.0.2", 4);
  auto slow = half_sent_heads(port, {"127.0.0.3"});
  const auto health = fetch(port, request_text("GET", "/health"));
  ASSERT_TRUE(health.has_value()) << health.error();
  EXPECT_EQ(health->status, 200u);
  slow[0]->send("\r\n");
  const auto answer = slow[0]->read_answer();
  ASSERT_TRUE(answer.has_value()) << "the newcomer was cut";
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(busy[0]->receive(), std::nullopt);
  ASSERT_TRUE(busy[1]->send("y"));
  EXPECT_EQ(busy[1]->receive(), "got 1");
}

// With every place held by new connections still sending their heads and by
// trusted sessions of addresses holding one each, a newcomer is refused:
// it cuts neither the new ones nor the trusted.
TEST_F(HttpServerTest, WhenOnlyNewConnectionsCouldGiveWayANewcomerIsRefusedAndTrustedSessionsStay) {
  const auto port = start(vouching_router(), {},
                          {.max_connections = 4, .address_share = 4, .newcomer_grace = kLongGrace});
  auto first = proven_sessions(port, "127.0.0.2", 1);
  auto second = proven_sessions(port, "127.0.0.3", 1);
  auto fresh = half_sent_heads(port, {"127.0.0.4", "127.0.0.5"});
  const auto refused = fetch(port, request_text("GET", "/health"));
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_EQ(refused->status, 503u);
  for (auto* trusted : {first[0].get(), second[0].get()}) {
    ASSERT_TRUE(trusted->send("z"));
    EXPECT_EQ(trusted->receive(), "got 1");
  }
  for (auto& connection : fresh) {
    connection->send("\r\n");
    const auto answer = connection->read_answer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200u);
  }
}

// Counts the turns of a run time: a task that puts itself back at the end
// of the run queue each time it runs, until destroyed.
class TurnCounter {
 public:
  explicit TurnCounter(boost::asio::any_io_executor executor) : executor_(std::move(executor)) { next(); }
  ~TurnCounter() {
    stopping_ = true;
    stopped_.get_future().wait();
  }
  TurnCounter(const TurnCounter&) = delete;
  TurnCounter& operator=(const TurnCounter&) = delete;

  std::uint64_t turns() const { return turns_.load(); }

 private:
  void next() {
    boost::asio::post(executor_, [this] {
      if (stopping_) {
        stopped_.set_value();
        return;
      }
      ++turns_;
      next();
    });
  }

  boost::asio::any_io_executor executor_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> turns_{0};
  std::promise<void> stopped_;
};

// Each wait for a new connection ends behind every other task of the run
// time. Taking one connection per turn, a server busy with many left the
// system's backlog full, and the system then dropped a newcomer's
// connection unseen: those waiting are taken in together.
TEST(HttpServerAccept, ConnectionsWaitingInTheBacklogAreTakenInTogether) {
  constexpr std::size_t kWaiting = 64;
  std::atomic<std::uint64_t> last_turn_served{0};
  std::unique_ptr<TurnCounter> counter;
  testing::TestRuntime runtime(1);
  HttpRouter router;
  router.get("/turn", [&](HttpRequest&) {
    last_turn_served = std::max(last_turn_served.load(), counter->turns());
    return HttpResponse::text(200, "ok");
  });
  auto listener = HttpListener::bind(runtime.executor(), "127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  const auto port = listener->port();
  const auto control = HttpServerControl::serve(std::move(*listener), std::move(router), {},
                                                {.max_connections = 2 * kWaiting, .address_share = std::nullopt});

  // The run time's only thread is held while the connections queue up.
  std::latch held(1);
  std::promise<void> release;
  boost::asio::post(runtime.executor(), [&held, go_on = release.get_future()] {
    held.count_down();
    go_on.wait();
  });
  held.wait();
  std::vector<std::unique_ptr<testing::OpenConnection>> waiting;
  for (std::size_t i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<testing::OpenConnection>(port));
    ASSERT_TRUE(waiting.back()->connected());
    waiting.back()->send(request_text("GET", "/turn"));
  }
  counter = std::make_unique<TurnCounter>(runtime.executor());
  release.set_value();
  for (auto& connection : waiting) {
    const auto answer = connection->read_answer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200u);
  }
  EXPECT_LT(last_turn_served.load(), kWaiting / 4) << "connections were taken in one a turn";
  counter.reset();
  control.stop();
}

TEST(HttpListener, BindFailuresCarryTheReason) {
  testing::TestRuntime runtime(1);
  auto taken = HttpListener::bind(runtime.executor(), "127.0.0.1:0");
  ASSERT_TRUE(taken.has_value());
  EXPECT_NE(taken->port(), 0);

  auto same_port = HttpListener::bind(runtime.executor(), "127.0.0.1:" + std::to_string(taken->port()));
  ASSERT_FALSE(same_port.has_value());
  EXPECT_FALSE(same_port.error().message.empty());

  auto no_port = HttpListener::bind(runtime.executor(), "127.0.0.1");
  ASSERT_FALSE(no_port.has_value());
  EXPECT_EQ(no_port.error().message, "invalid socket address");
  for (std::string_view address : {"127.0.0.1:70000", "127.0.0.1:x", "127.0.0.1:"}) {
    auto bad = HttpListener::bind(runtime.executor(), address);
    ASSERT_FALSE(bad.has_value()) << address;
    EXPECT_EQ(bad.error().message, "invalid port value") << address;
  }
}

}  // namespace
}  // namespace quorvane::net
