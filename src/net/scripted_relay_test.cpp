// The scripted test relay of scripted_relay.hpp (no tests of its own here).
#include "net/scripted_relay.hpp"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace quorvane::net::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// With this token an awaited operation returns its error code as the first tuple element instead
// of throwing, so a broken connection is an ordinary branch in the coroutines below.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Test binaries never go through a proxy, whatever the machine's settings.
const bool kProxiesCleared = [] {
  // Both spellings go, because environment names are case-sensitive and libraries differ in which
  // one they read.
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                           "NO_PROXY", "no_proxy"}) {
    unsetenv(name);  // NOLINT(concurrency-mt-unsafe): before any test thread starts
  }
  return true;
}();

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only ASCII A to Z, whatever the locale, so "Host" matches "hOST" and bytes outside
    // that range must be equal.
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// The free function is a template argument, so the deleter holds no state; unique_ptr does not
// call it for a null pointer.
template <class T, void (*Free)(T*)>
struct OpenSslDeleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO, BIO_free_all>>;

// Copies the bytes out, because the memory behind `data` belongs to the BIO and goes away with it.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);  // NOLINT: OpenSSL macro
  return std::string(data, static_cast<std::size_t>(size));
}

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate stands as both issuer and subject, as it is self-signed.
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) {
    throw std::runtime_error("test certificate extension");
  }
  // X509_add_ext stores its own copy (-1 appends it), so the extension made here must still be
  // freed.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

}  // namespace

// ---- records ----

std::optional<std::string> SeenRequest::header(std::string_view name) const {
  // The first match wins when a header is repeated. A header present with an empty value gives an
  // empty string, not nullopt.
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

// "/a?b=1" gives "/a"; without a "?" find returns npos and substr keeps the whole target.
std::string SeenRequest::path() const { return target.substr(0, target.find('?')); }

Reply Reply::json(unsigned status, std::string body) {
  return Reply{Kind::Respond, status, {{"Content-Type", "application/json"}}, std::move(body)};
}
Reply Reply::text(unsigned status, std::string body) {
  return Reply{Kind::Respond, status, {{"Content-Type", "text/plain"}}, std::move(body)};
}
Reply Reply::redirect(unsigned status, std::string location) {
  return Reply{Kind::Respond, status, {{"Location", std::move(location)}}, {}};
}
// The zero status of these two is never sent: serve() leaves the connection before it builds a
// response.
Reply Reply::close() { return Reply{Kind::Close, 0, {}, {}}; }
Reply Reply::stall() { return Reply{Kind::Stall, 0, {}, {}}; }
Reply Reply::cut_body(unsigned status, std::string partial_body) {
  return Reply{Kind::CutBody, status, {}, std::move(partial_body)};
}

// Makes a self-signed P-256 certificate, so a client can verify it by taking this same PEM as its
// trusted root. The OpenSSL objects are freed on return; only the PEM texts leave.
TestCertificate TestCertificate::make(const std::string& dns_name) {
  KeyPtr key(EVP_EC_gen("P-256"));
  CertPtr cert(X509_new());
  if (!key || !cert) {
    throw std::runtime_error("test certificate key");
  }
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from one hour ago until 24 hours from now, so a clock that steps back a little does not
  // make it "not yet valid".
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  // This pointer refers to the name inside the certificate, so adding the entry changes the
  // certificate itself. The issuer is copied from it below and must therefore come after.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(dns_name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_extension(cert.get(), NID_subject_alt_name, ("DNS:" + dns_name + ",IP:127.0.0.1").c_str());
  // The signature covers every field set above, so signing has to come last.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("test certificate signature");
  }
  TestCertificate made;
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cert_bio.get(), cert.get());
  made.certificate_pem = bio_text(cert_bio.get());
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted and loads without a password
  // callback.
  PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  made.private_key_pem = bio_text(key_bio.get());
  return made;
}

// ---- WebSocket peers ----

struct WsPeer::Impl {
  // The virtual calls hide the stream type, so WsPeer can drive plain TCP and TLS connections
  // alike.
  virtual ~Impl() = default;
  virtual bool write(std::string data, bool text) = 0;
  virtual void close() = 0;
  virtual void drop() = 0;

  // Filled by the reader coroutine, drained by the test thread.
  std::mutex mutex;
  std::condition_variable arrived;
  // First in, first out: the Closed or Error entry queues behind the data, so a test still reads
  // everything that came before the end.
  std::deque<WsMessage> messages;
  // Written once in serve(), before the peer is handed over through `ws_waiting`, so later reads
  // of it need no lock.
  std::string target;

  void push(WsMessage message) {
    std::lock_guard lock(mutex);
    messages.push_back(std::move(message));
    arrived.notify_all();
  }
};

namespace {

// One connection over a concrete stream. It must be owned by a shared_ptr, because its coroutines
// take a share of it to outlive the caller's handle.
template <class Stream>
struct WsPeerOf final : WsPeer::Impl, std::enable_shared_from_this<WsPeerOf<Stream>> {
  explicit WsPeerOf(Stream stream) : ws(std::move(stream)) {}

  websocket::stream<Stream> ws;

  // Moves incoming messages into the queue until the first error, then adds one final Closed or
  // Error entry and ends.
  asio::awaitable<void> read_loop() {
    auto self = this->shared_from_this();
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
      // `closed` means the WebSocket closing handshake took place; a connection that just breaks
      // ends up as Error below.
      if (ec == websocket::error::closed) {
        push({WsMessage::Kind::Closed, {}});
        co_return;
      }
      if (ec) {
        push({WsMessage::Kind::Error, ec.message()});
        co_return;
      }
      push({ws.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary, beast::buffers_to_string(buffer.data())});
    }
  }

  // Runs an operation on the relay's thread and blocks the calling test for up to five seconds; a
  // timeout counts as false. Calling it from the relay's own thread, such as inside a handler,
  // would block the very thread that has to do the work.
  template <class F>
  bool run(F operation) {
    auto self = this->shared_from_this();
    // co_spawn keeps the callable until its coroutine ends, so captures such as the data of a
    // write stay valid across suspensions.
    auto done = asio::co_spawn(
        ws.get_executor(), [operation = std::move(operation), self]() mutable { return operation(self); },
        asio::use_future);
    return done.wait_for(std::chrono::seconds(5)) == std::future_status::ready && done.get();
  }

  // True means the message was written to the stream, not that the client has read it.
  bool write(std::string data, bool text) override {
    return run([data = std::move(data), text](auto self) -> asio::awaitable<bool> {
      self->ws.text(text);
      auto [ec, n] = co_await self->ws.async_write(asio::buffer(data), use_tuple);
      co_return !ec;
    });
  }
  void close() override {
    run([](auto self) -> asio::awaitable<bool> {
      auto [ec] = co_await self->ws.async_close(websocket::close_code::normal, use_tuple);
      co_return !ec;
    });
  }
  // Cuts the TCP connection under any TLS layer, with no close frame. Socket errors are ignored,
  // so a second drop, as from the WsPeer destructor, does no harm.
  void drop() override {
    run([](auto self) -> asio::awaitable<bool> {
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->ws).close();
      co_return true;
    });
  }
};

}  // namespace

WsPeer::WsPeer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Dropping the connection makes the pending read fail, which ends read_loop() and releases its
// share of the peer.
WsPeer::~WsPeer() { impl_->drop(); }
bool WsPeer::send_text(std::string_view text) { return impl_->write(std::string(text), true); }
bool WsPeer::send_binary(std::string_view bytes) { return impl_->write(std::string(bytes), false); }
void WsPeer::close() { impl_->close(); }
void WsPeer::drop() { impl_->drop(); }
std::string WsPeer::target() const { return impl_->target; }

// Returns at once if a message is already queued. After Closed or Error nothing more is pushed, so
// further reads run into the time limit.
WsMessage WsPeer::read(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->arrived.wait_for(lock, limit, [&] { return !impl_->messages.empty(); })) {
    return {WsMessage::Kind::TimedOut, {}};
  }
  WsMessage message = std::move(impl_->messages.front());
  impl_->messages.pop_front();
  return message;
}

// Whatever was read is consumed: a binary message gives nullopt and is gone from the queue.
std::optional<std::string> WsPeer::read_text(std::chrono::milliseconds limit) {
  WsMessage message = read(limit);
  if (message.kind != WsMessage::Kind::Text) {
    return std::nullopt;
  }
  return message.data;
}

// ---- the relay ----

struct ScriptedRelay::Impl {
  asio::io_context io;  // first member: destroyed last
  // Empty means plain HTTP. Set before the thread starts, like `port`, so neither needs the lock.
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;

  // Guards the handler, the request list, the connection count, the waiting peers and the stalled
  // streams, which the relay's thread and test threads share.
  mutable std::mutex mutex;
  // Signals both new requests and new WebSocket peers, so waiters check their own condition and
  // notify_all is needed to reach the right one.
  mutable std::condition_variable changed;
  Handler handler;
  std::vector<SeenRequest> seen;
  std::size_t accepted = 0;
  std::deque<std::shared_ptr<WsPeer::Impl>> ws_waiting;
  std::vector<std::shared_ptr<void>> stalled;  // connections kept open on purpose
  std::thread thread;

  // Records the request before answering it, so wait_for_requests() can return before the client
  // has its reply. The handler is copied and called without the lock, so it may itself call
  // requests() or on_http(). It runs on the one relay thread: while it blocks, no connection
  // moves.
  Reply answer(const SeenRequest& request) {
    Handler current;
    {
      std::lock_guard lock(mutex);
      seen.push_back(request);
      current = handler;
      changed.notify_all();
    }
    return current ? current(request) : Reply::text(404, "not found");
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream stream) {
    // Lives across the loop because a read may take in bytes of the next request, which must be
    // kept for the next round.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      if (auto [ec, n] = co_await http::async_read(stream, buffer, request, use_tuple); ec) {
        co_return;
      }
      // Upgrades branch off before answer(), so they reach neither the handler nor the request
      // list.
      if (websocket::is_upgrade(request)) {
        auto peer = std::make_shared<WsPeerOf<Stream>>(std::move(stream));
        peer->target = std::string(request.target());
        // The upgrade request has already been taken off the stream, so it is passed in rather
        // than read again.
        if (auto [ec] = co_await peer->ws.async_accept(request, use_tuple); ec) {
          co_return;
        }
        // Reading starts before a test accepts the peer; messages that come early wait in its
        // queue.
        asio::co_spawn(io, peer->read_loop(), asio::detached);
        std::lock_guard lock(mutex);
        ws_waiting.push_back(peer);
        changed.notify_all();
        co_return;
      }
      SeenRequest seen_request{std::string(request.method_string()), std::string(request.target()), {}, request.body()};
      for (const auto& field : request) {
        seen_request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      const Reply reply = answer(seen_request);
      switch (reply.kind) {
        // Returning destroys the stream, which closes the socket without a response.
        case Reply::Kind::Close:
          co_return;
        // Storing the stream keeps the socket open and silent, so the client waits until its own
        // timeout or the relay's end.
        case Reply::Kind::Stall: {
          std::lock_guard lock(mutex);
          stalled.push_back(std::make_shared<Stream>(std::move(stream)));
          co_return;
        }
        case Reply::Kind::CutBody: {
          // Written by hand, since prepare_payload() would set the true length. A body of "abc"
          // announces 103 bytes and sends 3, so the client is 100 short when the connection
          // closes.
          const std::string raw = "HTTP/1.1 " + std::to_string(reply.status) + " Cut\r\nContent-Length: " +
                                  std::to_string(reply.body.size() + 100) + "\r\n\r\n" + reply.body;
          co_await asio::async_write(stream, asio::buffer(raw), use_tuple);
          co_return;
        }
        case Reply::Kind::Respond:
          break;
      }
      http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
      for (const auto& [name, value] : reply.headers) {
        response.set(name, value);
      }
      response.body() = reply.body;
      response.keep_alive(request.keep_alive());
      // Derives Content-Length from the body, so it has to follow the body assignment.
      response.prepare_payload();
      if (auto [ec, n] = co_await http::async_write(stream, response, use_tuple); ec || !response.keep_alive()) {
        co_return;
      }
    }
  }

  // Ends at the first accept error, which is also how closing the acceptor in stop_listening()
  // finishes it.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) {
        co_return;
      }
      {
        // Counted at the TCP accept, so a connection whose TLS handshake later fails is included.
        std::lock_guard lock(mutex);
        ++accepted;
      }
      if (!tls) {
        asio::co_spawn(io, serve(beast::tcp_stream(std::move(socket))), asio::detached);
        continue;
      }
      // The handshake runs in its own coroutine, so a slow or failing client does not hold up
      // further accepts.
      asio::co_spawn(
          io,
          [this, s = std::move(socket)]() mutable -> asio::awaitable<void> {
            beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(s)), *tls);
            if (auto [ec2] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple); ec2) {
              co_return;
            }
            co_await serve(std::move(stream));
          },
          asio::detached);
    }
  }
};

ScriptedRelay::ScriptedRelay(std::optional<TestCertificate> certificate) : impl_(std::make_unique<Impl>()) {
  if (certificate) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(certificate->certificate_pem));
    impl_->tls->use_private_key(asio::buffer(certificate->private_key_pem), ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, so relays can run side by side; the real number is
  // read back after the bind.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when there is no work. The
  // socket already listens, so a test can connect as soon as the constructor returns.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// stop() is needed because pending accepts and reads would keep run() going. Only after the join
// is no coroutine running, and the kept streams are then released while `io` still exists.
ScriptedRelay::~ScriptedRelay() {
  impl_->io.stop();
  impl_->thread.join();
  std::lock_guard lock(impl_->mutex);
  impl_->ws_waiting.clear();
  impl_->stalled.clear();
}

std::uint16_t ScriptedRelay::port() const { return impl_->port; }

std::string ScriptedRelay::base_url() const {
  return (impl_->tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

// Applies to requests answered from now on; one already in progress keeps the handler it copied.
void ScriptedRelay::on_http(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

// The arguments go in without JSON escaping, so they must not hold quotes or backslashes.
std::string ScriptedRelay::health_body(std::string_view transport, std::string_view service) {
  return std::string(R"({"service":")") + std::string(service) +
         R"(","version":"1.0.0","zero_knowledge":true,"transport":")" + std::string(transport) +
         R"(","token_required":false,"registered_peers":0,"online_connections":0,"queued_envelopes":0})";
}

std::vector<SeenRequest> ScriptedRelay::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

std::vector<SeenRequest> ScriptedRelay::requests_to(std::string_view path) const {
  std::vector<SeenRequest> matching;
  // requests() returns a copy that lives as long as the loop, so moving out of it leaves the
  // relay's own list whole.
  for (auto& request : requests()) {
    if (request.path() == path) {
      matching.push_back(std::move(request));
    }
  }
  return matching;
}

// Counts every matching request since the relay started, not since this call, so earlier ones can
// satisfy it at once. The query string is ignored.
bool ScriptedRelay::wait_for_requests(std::string_view path, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] {
    std::size_t n = 0;
    for (const auto& request : impl_->seen) {
      n += request.path() == path ? 1 : 0;
    }
    return n >= count;
  });
}

std::size_t ScriptedRelay::connections_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

// Hands out each upgraded connection once, in the order they were queued; null when none comes
// within the limit.
std::unique_ptr<WsPeer> ScriptedRelay::accept_ws(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, limit, [&] { return !impl_->ws_waiting.empty(); })) {
    return nullptr;
  }
  auto peer = std::make_unique<WsPeer>(std::move(impl_->ws_waiting.front()));
  impl_->ws_waiting.pop_front();
  return peer;
}

// The acceptor is used on the relay's thread, so the close is posted there and awaited for up to
// five seconds. Connections already accepted carry on.
void ScriptedRelay::stop_listening() {
  std::promise<void> done;
  asio::post(impl_->io, [&] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    done.set_value();
  });
  done.get_future().wait_for(std::chrono::seconds(5));
}

}  // namespace quorvane::net::testing
