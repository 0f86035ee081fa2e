#include "shell/bridge/bridge_server.hpp"

#include <sodium.h>

#include <array>
#include <atomic>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/url/parse_query.hpp>
#include <fmt/format.h>

#include "common/hex.hpp"
#include "common/random.hpp"
#include "net/async_wait.hpp"
#include "net/http_server.hpp"
#include "shell/bridge/bridge_script.hpp"

namespace quorvane::shell {
namespace {

namespace asio = boost::asio;
using net::HttpRequest;
using net::HttpResponse;

std::string random_secret() {
  std::array<std::uint8_t, 32> bytes{};
  system_random().fill(bytes);
  return hex::encode(bytes);
}

bool same_secret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() && sodium_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// Whether a Cookie header ("a=b; c=d") holds cookie `name` with value
// `expected`. Every cookie of that name counts: another port of this host may
// have set one of its own (with a longer path, so the browser sends it first).
bool has_cookie(std::string_view header, std::string_view name, std::string_view expected) {
  bool found = false;
  while (!header.empty()) {
    const auto end = header.find(';');
    auto pair = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    while (pair.starts_with(' ')) pair.remove_prefix(1);
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
      found = same_secret(pair.substr(equals + 1), expected) || found;
    }
  }
  return found;
}

// HTTP allows one Host header: with more, which one names the server is
// anybody's guess.
bool names_one_host(const HttpRequest& request) {
  std::size_t hosts = 0;
  for (const auto& [name, value] : request.headers) {
    if (boost::algorithm::iequals(name, "host")) ++hosts;
  }
  return hosts == 1;
}

// The "token" parameter of a query; none when absent or given twice.
std::optional<std::string> token_parameter(std::string_view query) {
  auto parsed = boost::urls::parse_query(query);
  if (!parsed) return std::nullopt;
  std::optional<std::string> token;
  for (const auto& param : *parsed) {
    if (param.key != "token") continue;
    if (token) return std::nullopt;
    token = param.value.decode();
  }
  return token;
}

std::string bridge_script_tag() { return fmt::format(R"(<script src="{}"></script>)", kBridgeScriptPath); }

// The page document for a browser: the bridge's page object loads first of
// all, and the manifest is fetched with the session cookie (browsers fetch it
// without credentials otherwise, and would get 401).
std::string for_the_bridge(std::string document) {
  constexpr std::string_view manifest = R"(rel="manifest")";
  if (const auto at = document.find(manifest); at != std::string::npos) {
    document.insert(at + manifest.size(), R"( crossorigin="use-credentials")");
  }
  const auto head = document.find("<head>");
  document.insert(head == std::string::npos ? 0 : head + 6, bridge_script_tag());
  return document;
}

// The document for the bridge with the session secret where the bridge's
// script reads it, just ahead of that script.
std::vector<std::uint8_t> with_session_secret(const std::vector<std::uint8_t>& document, std::string_view secret) {
  std::string text(document.begin(), document.end());
  const auto tag = text.find(bridge_script_tag());
  text.insert(tag == std::string::npos ? 0 : tag, fmt::format(R"(<meta name="{}" content="{}">)", kBridgeSessionKey, secret));
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace

struct BridgeServer::Impl {
  const AppContext context;
  const std::shared_ptr<PageConnections> pages;
  const CallHandler calls;
  const AttachmentReader attachments;
  const BridgeLimits limits;
  const std::string token = random_secret();
  const std::string session = random_secret();      // the cookie: guards the files
  const std::string page_secret = random_secret();  // proves a page connection
  const std::shared_ptr<QueueBudget> queue_budget;
  std::atomic<bool> token_used{false};
  std::atomic<std::size_t> attachment_reads{0};
  std::uint16_t port = 0;
  std::string host;         // "127.0.0.1:{port}"
  std::string origin;       // "http://127.0.0.1:{port}"
  std::string cookie_name;  // per port: browsers share cookies between the ports of one host
  std::optional<net::HttpServerControl> control;

  Impl(const AppContext& app_context, std::shared_ptr<PageConnections> connected, CallHandler handler,
       AttachmentReader reader, BridgeLimits bridge_limits)
      : context(app_context),
        pages(std::move(connected)),
        calls(std::move(handler)),
        attachments(std::move(reader)),
        limits(bridge_limits),
        queue_budget(std::make_shared<QueueBudget>(bridge_limits.max_queued_bytes)) {}

  bool has_session(const HttpRequest& request) const {
    const auto header = request.header("cookie");
    return header && has_cookie(*header, cookie_name, session);
  }

  bool offers_token(const HttpRequest& request) const {
    if (request.path != "/" || token_used.load()) return false;
    const auto given = token_parameter(request.query);
    return given && same_secret(*given, token);
  }

  // Whether the request carries the page's session secret: only the page's
  // own script can read it, from its origin's session storage.
  bool proves_secret(const HttpRequest& request) const {
    const auto given = request.header(kBridgeSessionHeader);
    return given && same_secret(*given, page_secret);
  }

  std::optional<HttpResponse> gate(const HttpRequest& request) const {
    if (!names_one_host(request)) return HttpResponse::empty(400);
    if (request.header("host") != host) return HttpResponse::empty(403);
    const auto from = request.header("origin");
    if (from && *from != origin) return HttpResponse::empty(403);
    if (!from && request.path == kBridgeSocketPath) return HttpResponse::empty(403);
    if (has_session(request) || offers_token(request)) return std::nullopt;
    return HttpResponse::empty(401);
  }

  HttpResponse page_file(std::string_view content_type, const std::vector<std::uint8_t>& bytes) const {
    auto answer = HttpResponse::bytes(200, content_type, bytes);
    answer.headers.emplace_back("Content-Security-Policy", std::string(context.content_security_policy));
    answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
    answer.headers.emplace_back("X-Frame-Options", "DENY");
    answer.headers.emplace_back("Referrer-Policy", "no-referrer");
    answer.headers.emplace_back("Cache-Control", "no-store");
    return answer;
  }

  // The one-time token becomes the session cookie and the page's secret. The
  // secret comes only in this answer's body, never in an address the browser
  // keeps in its history: the page's document, with the secret in an element
  // the bridge's script takes out before anything else runs, and which it
  // drops from the address bar with the spent token. The body is not cached.
  HttpResponse exchange_token(std::string_view document_type, const std::vector<std::uint8_t>& document) {
    if (token_used.exchange(true)) return HttpResponse::empty(401);
    auto answer = page_file(document_type, with_session_secret(document, page_secret));
    answer.headers.emplace_back("Set-Cookie",
                                fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookie_name, session));
    return answer;
  }
};

namespace {

// Waits, off the I/O thread, for the application's answer to one attachment
// read, and resumes on the caller's executor. Cancelled (its page hung up),
// it resumes at once with none, and the application hears that the read is
// no longer wanted, so a read not begun yet is never made.
asio::awaitable<std::optional<app::AttachmentAnswer>> read_attachment(const AttachmentReader& reader,
                                                                      std::string attachment_id) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<app::AttachmentAnswer>)>(
      [&reader](auto handler, std::string id) {
        using Handler = decltype(handler);
        struct Waiting {
          explicit Waiting(Handler waiting) : handler(std::move(waiting)) {}
          Handler handler;
          std::atomic<bool> settled{false};  // by the answer or the cancellation, whichever came first
        };
        auto waiting = std::make_shared<Waiting>(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(waiting->handler);
        const auto settle = [slot](const std::shared_ptr<Waiting>& read, std::optional<app::AttachmentAnswer> outcome) {
          if (read->settled.exchange(true)) return;
          auto executor = asio::get_associated_executor(read->handler);
          asio::post(executor, [read, slot, outcome = std::move(outcome)]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(read->handler)(std::move(outcome));
          });
        };
        // The slot belongs to the caller, which the handler keeps: it holds the read weakly.
        const std::weak_ptr<Waiting> pending = waiting;
        if (slot.is_connected()) {
          slot.assign([settle, pending](asio::cancellation_type) {
            if (auto cancelled = pending.lock()) settle(cancelled, std::nullopt);
          });
        }
        reader(std::move(id), app::AttachmentResponder(
                                  [settle, waiting](app::AttachmentAnswer answer) { settle(waiting, std::move(answer)); },
                                  [pending] {
                                    const auto still = pending.lock();
                                    return still && !still->settled.load();
                                  }));
      },
      asio::use_awaitable, std::move(attachment_id));
}

HttpResponse attachment_answer(app::AttachmentAnswer answer) {
  if (!answer) {
    return HttpResponse::text(attachment_refusal_status(answer.error().reason), answer.error().text);
  }
  auto response = HttpResponse::bytes(200, kAttachmentContentType, std::move(answer->bytes));
  for (const auto& [name, value] : kAttachmentAnswerHeaders) response.headers.emplace_back(name, value);
  return response;
}

// One attachment's content for the page. The session cookie proves only the
// browser (every port of 127.0.0.1 gets it, and whoever listens there may
// replay it with any header), so the request must prove the page's session
// secret too, and come from a document of this origin, as the browser says.
// Anything else gets one answer, whatever the id and the vault's state.
asio::awaitable<HttpResponse> serve_attachment(std::shared_ptr<BridgeServer::Impl> impl, const HttpRequest& request) {
  if (!impl->proves_secret(request) || request.header("sec-fetch-site") != "same-origin") {
    co_return HttpResponse::empty(403);
  }
  auto id = attachment_id_in_path(request.path);
  if (!id) co_return HttpResponse::empty(404);
  if (impl->attachment_reads.fetch_add(1) >= impl->limits.max_attachment_reads) {
    impl->attachment_reads.fetch_sub(1);
    co_return HttpResponse::text(503, "too many attachment reads at once");
  }
  // A read its page gave up gives its place back at once.
  auto answer = co_await read_attachment(impl->attachments, std::move(*id));
  impl->attachment_reads.fetch_sub(1);
  if (!answer) co_return HttpResponse::empty(503);  // nobody reads it
  co_return attachment_answer(std::move(*answer));
}

asio::awaitable<void> write_messages(net::ServerWebSocket& socket,
                                     UnboundedReceiver<std::optional<std::string>>& queue, Outbox& outbox) {
  while (true) {
    co_await net::wait_until_ready(queue);
    while (auto item = queue.try_receive()) {
      if (!*item) co_return;
      const auto size = (*item)->size();
      const bool sent = co_await socket.write_text(std::move(**item));
      outbox.written(size);
      if (!sent) {
        socket.close();
        co_return;
      }
    }
    if (queue.closed()) co_return;
  }
}

asio::awaitable<void> write_loop(net::ServerWebSocket socket, UnboundedReceiver<std::optional<std::string>> queue,
                                 std::shared_ptr<Outbox> outbox) {
  co_await write_messages(socket, queue, *outbox);
  outbox->abandon();
}

// Serves one page connection once its first message proves the session:
// until then it neither calls nor hears anything.
asio::awaitable<void> serve_page(net::ServerWebSocket socket, std::shared_ptr<BridgeServer::Impl> impl) {
  const auto proof = co_await socket.read(impl->limits.proof_timeout);
  const bool proven = proof && proof->kind == net::ServerWebSocket::MessageKind::Text &&
                      same_secret(proof->data, impl->page_secret);
  if (!proven) {
    socket.close();
    co_return;
  }
  const auto& pages = impl->pages;
  const auto& calls = impl->calls;
  auto [sender, receiver] = make_unbounded_queue<std::optional<std::string>>();
  auto outbox = std::make_shared<Outbox>(std::move(sender), [socket] { socket.close(); }, impl->queue_budget);
  asio::co_spawn(socket.executor(), write_loop(socket, std::move(receiver), outbox), asio::detached);
  const auto id = pages->add(outbox);
  while (auto message = co_await socket.read()) {
    if (message->kind != net::ServerWebSocket::MessageKind::Text) break;
    auto call = read_page_call(message->data);
    if (!call) break;  // our own script never sends that
    const auto call_id = call->id;
    calls(std::move(*call), app::Responder([outbox, call_id](app::CommandAnswer answer) {
            outbox->push(answer_message(call_id, answer));
          }));
  }
  outbox->finish();
  socket.close();
  pages->remove(id);
}

}  // namespace

std::expected<std::unique_ptr<BridgeServer>, std::string> BridgeServer::start(
    const asio::any_io_executor& executor, const AppContext& context, std::shared_ptr<PageConnections> pages,
    CallHandler calls, AttachmentReader attachments, BridgeLimits limits, std::uint16_t port) {
  auto listener = net::HttpListener::bind(executor, fmt::format("127.0.0.1:{}", port));
  if (!listener) return std::unexpected(listener.error().message);

  auto impl = std::make_shared<Impl>(context, std::move(pages), std::move(calls), std::move(attachments), limits);
  impl->port = listener->port();
  impl->host = fmt::format("127.0.0.1:{}", impl->port);
  impl->origin = "http://" + impl->host;
  impl->cookie_name = fmt::format("quorvane-{}", impl->port);

  net::HttpRouter router;
  // Nothing here takes a body; a small limit lets such requests reach the gate (401).
  router.set_body_limit(64 * 1024);
  // A browser sends every cookie that pages on any port of 127.0.0.1 have
  // set; room for many of them keeps those pages from locking the page out.
  router.set_head_limit(kBridgeHeadLimit);
  router.set_gate([impl](const HttpRequest& request) { return impl->gate(request); });
  for (const auto& asset : context.assets) {
    auto bytes = decompress(asset);
    if (!bytes) return std::unexpected(bytes.error());
    const bool document = asset.path == context.window.start_page;
    if (document) {
      auto text = for_the_bridge(std::string(bytes->begin(), bytes->end()));
      bytes->assign(text.begin(), text.end());
    }
    std::vector<std::uint8_t> document_body = document ? *bytes : std::vector<std::uint8_t>{};
    auto serve = [impl, type = asset.content_type, body = std::move(*bytes)](HttpRequest&) {
      return impl->page_file(type, body);
    };
    if (document) {
      router.get("/", [impl, serve, type = asset.content_type, body = std::move(document_body)](HttpRequest& request) {
        return impl->has_session(request) ? serve(request) : impl->exchange_token(type, body);
      });
    }
    router.get(asset.path, serve);
  }
  const std::string_view script = bridge_script();
  router.get(kBridgeScriptPath, [impl, body = std::vector<std::uint8_t>(script.begin(), script.end())](HttpRequest&) {
    return impl->page_file("text/javascript; charset=utf-8", body);
  });
  router.route_async(
      net::HttpMethod::Get, kAttachmentRoutePattern,
      [impl](HttpRequest& request) { return serve_attachment(impl, request); }, net::RequestBody::Any,
      net::HangUp::Cancel);
  // Browsers ask for an icon on their own; the page has none.
  router.get("/favicon.ico", [](HttpRequest&) { return HttpResponse::empty(204); });
  router.websocket(
      kBridgeSocketPath,
      [impl](net::ServerWebSocket socket) { return serve_page(std::move(socket), impl); },
      limits.max_message_bytes);

  impl->control = net::HttpServerControl::serve(std::move(*listener), std::move(router));
  return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(impl)));
}

BridgeServer::BridgeServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

BridgeServer::~BridgeServer() { stop(); }

std::uint16_t BridgeServer::port() const { return impl_->port; }

std::string BridgeServer::url() const { return fmt::format("http://{}/?token={}", impl_->host, impl_->token); }

void BridgeServer::stop() {
  if (impl_->control) impl_->control->stop();
}

}  // namespace quorvane::shell
