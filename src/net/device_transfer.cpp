/*
 * Offers one blob over plain HTTP and ends the offer once it is delivered, expired, stopped or met
 * with too many wrong codes. The start function binds a listener, fills one shared slot and routes
 * requests to serve_once, which lends the blob to an answer and takes it back when writing breaks
 * off. The ways to end meet in one StopFanout, whose callback stops the server and then reports
 * the cause. The slot's mutex guards the blob and its counters, since requests and write callbacks
 * both change them.
 */
#include "net/device_transfer.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "crypto/identity.hpp"
#include "crypto/kdf.hpp"

namespace quorvane::net {

namespace asio = boost::asio;

namespace {

// A multiple of three, so the Base64 text needs no padding; it must not exceed the public key's
// length in fresh_token.
constexpr std::size_t kTokenBytes = 18;  // 24 Base64 characters
constexpr std::string_view kOctetStream = "application/octet-stream";
// Sender and receiver both compute the proof over this exact text, so changing it makes receivers
// that use the old text fail with 403.
constexpr std::string_view kProofLabel = "quorvane device transfer pairing proof v1";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Texts of different length return early; only equal lengths reach the constant-time comparison,
// so timing can tell the length but not the content.
bool same_text(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() && constant_time_equal(bytes_of(given), bytes_of(expected));
}

// Stops the transfer `delay` after now, unless it stops earlier; then, when
// given, names why.
void stop_after(const asio::any_io_executor& executor, std::chrono::milliseconds delay,
                const std::shared_ptr<StopFanout>& stop, std::shared_ptr<TransferEndCause> end = nullptr,
                TransferEnd cause = TransferEnd::Stopped) {
  // Shared with its own handler, which keeps the timer alive after this function returns.
  auto timer = std::make_shared<asio::steady_timer>(executor, delay);
  timer->async_wait([timer, stop, end = std::move(end), cause](const boost::system::error_code& error) {
    // A cancelled wait arrives here with an error and must neither name a cause nor trigger the
    // stop.
    if (error) return;
    // Named before the trigger, because the stop callback reads the cause.
    if (end) end->name(cause);
    stop->trigger();
  });
  // An earlier stop releases the timer instead of keeping the run time busy.
  stop->on_stop([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
}

// The first 18 bytes of a new public key serve as the random value, and the key pair is dropped on
// return. The URL-safe alphabet lets the token stand in the path unescaped.
std::string fresh_token() {
  const auto key_pair = crypto::IdentityKeyPair::generate();
  const auto public_key = key_pair.ik_dh_pub();
  return base64::encode_url(std::span<const std::uint8_t>(public_key.data(), kTokenBytes));
}

}  // namespace

// ---- serving ----

std::string_view transfer_end_name(TransferEnd end) {
  switch (end) {
    case TransferEnd::Completed:
      return "completed";
    case TransferEnd::Expired:
      return "expired";
    case TransferEnd::Stopped:
      return "stopped";
    case TransferEnd::WrongCodes:
      return "wrong_codes";
  }
  // Reached only by a value that is none of the enumerators.
  return "stopped";
}

void TransferEndCause::name(TransferEnd cause) {
  std::lock_guard lock(mutex_);
  // A download that finishes 100 ms before expiry names Completed; the expiry timer then fires
  // first and triggers the stop, but the reported cause stays Completed.
  if (!cause_) cause_ = cause;
}

TransferEnd TransferEndCause::cause() const {
  std::lock_guard lock(mutex_);
  // The handle's shutdown path names no cause, so this default is what reports it as Stopped.
  return cause_.value_or(TransferEnd::Stopped);
}

// The trimmed code is the HMAC key and the label is the message, so " AB " and "AB" give the same
// 64 hex digits. Only the local copy is wiped; the caller's text stays the caller's to clear.
std::string pairing_proof(std::string_view pairing_code) {
  std::string code = text::trim(pairing_code);
  const auto mac = crypto::hmac_sha256(bytes_of(code), bytes_of(kProofLabel));
  secure_wipe(code.data(), code.size());
  return hex::encode(mac.span());
}

// The order of checks decides the answer: token, running download, missing blob, then proof. A
// wrong proof sent during a download therefore gets 409 and is not counted. The slot must be owned
// by a shared_ptr, or shared_from_this below throws.
HttpResponse serve_once(TransferSlot& slot, const HttpRequest& request) {
  if (!same_text(request.path_param("token"), slot.token)) {
    // Not counted: without the token nobody can reach the blob, and a stray
    // request must not end someone's offer.
    return HttpResponse::text(404, "invalid transfer token");
  }
  // A missing header becomes an empty text, which cannot equal the 64 digits of the proof.
  const bool proven = same_text(request.header(kPairingProofHeader).value_or(std::string_view{}), slot.proof);

  std::optional<std::vector<std::uint8_t>> blob;
  std::size_t size = 0;
  {
    // Held from the checks through the swap, so of two GETs arriving together one takes the blob
    // and the other sees `sending`.
    std::lock_guard lock(slot.blob_mutex);
    // A download being written holds the blob: it may yet break off and
    // give it back, so the offer is not spent.
    if (slot.sending) {
      return HttpResponse::text(409, "transfer in progress");
    }
    // Must follow the `sending` check: the slot is empty during a download too, and would be
    // reported as consumed.
    if (!slot.blob) {
      return HttpResponse::text(410, slot.ended_by_wrong_codes ? "transfer ended after too many wrong pairing codes"
                                                               : "transfer already consumed");
    }
    if (!proven) {
      // With the default of 5, the fifth wrong request drops the blob and still gets 403; later
      // ones get 410. HEAD requests count as well, and a right proof does not reset the count. The
      // delayed stop leaves time for this answer to go out.
      if (++slot.wrong_codes >= slot.settings.max_wrong_pairing_codes) {
        slot.blob.reset();
        slot.ended_by_wrong_codes = true;
        slot.end->name(TransferEnd::WrongCodes);
        stop_after(slot.executor, slot.settings.after_download, slot.stop);
      }
      return HttpResponse::text(403, "invalid pairing code");
    }
    size = slot.blob->size();
    // Looking is not downloading: a HEAD leaves the blob for the GET.
    if (request.method != HttpMethod::Head) {
      // The local optional is still empty, so the swap also clears the slot.
      blob.swap(slot.blob);
      slot.sending = true;
    }
  }
  if (request.method == HttpMethod::Head) {
    auto answer = HttpResponse::bytes(200, kOctetStream, {});
    // The body is empty here, so the size that a GET would deliver is stated by hand.
    answer.headers.emplace_back("Content-Length", std::to_string(size));
    return answer;
  }
  auto answer = HttpResponse::bytes(200, kOctetStream, std::move(*blob));
  // The blob is lent to this answer: spent once it went out whole, back in
  // the slot when the receiver dropped away half-way.
  answer.on_written = [shared = slot.shared_from_this()](bool written, std::vector<std::uint8_t> unsent) {
    {
      // Both fields change under one lock; otherwise a request in between could find no download
      // and no blob, and answer 410 for an offer that is still open.
      std::lock_guard lock(shared->blob_mutex);
      shared->sending = false;
      if (!written) shared->blob = std::move(unsent);
    }
    // After a broken download nothing is scheduled: the offer goes on under the expiry timer
    // already running.
    if (!written) return;
    shared->end->name(TransferEnd::Completed);
    stop_after(shared->executor, shared->settings.after_download, shared->stop);
  };
  return answer;
}

// ---- handle ----

DeviceTransferHandle& DeviceTransferHandle::operator=(DeviceTransferHandle&& other) noexcept {
  // Without this check, assigning a handle to itself would stop its own transfer. The transfer
  // held until now is stopped first, as its sender is about to go.
  if (this != &other) {
    stop();
    offer_ = std::move(other.offer_);
    shutdown_tx_.reset();
    if (other.shutdown_tx_) shutdown_tx_.emplace(std::move(*other.shutdown_tx_));
    // A moved-from optional still holds a value, so it is emptied to keep the other handle's
    // destructor from sending a stop.
    other.shutdown_tx_.reset();
  }
  return *this;
}

DeviceTransferHandle::~DeviceTransferHandle() { stop(); }

// Repeated calls are harmless, as the sender stays in place; a moved-from handle has none and does
// nothing.
void DeviceTransferHandle::stop() {
  if (shutdown_tx_) {
    shutdown_tx_->send(true);  // ignored when the server has ended
  }
}

// ---- start ----

NetResult<DeviceTransferHandle> start_device_transfer_server_on(const asio::any_io_executor& executor,
                                                                std::string_view bind_address,
                                                                std::optional<std::string> advertised_host,
                                                                std::vector<std::uint8_t> blob,
                                                                std::string pairing_code, TransferSettings settings,
                                                                TransferEndedHook on_end) {
  std::string token = fresh_token();
  auto listener = HttpListener::bind(executor, bind_address);
  if (!listener) {
    return std::unexpected(NetError::Io{listener.error().message});
  }
  // A bind address with port 0 lets the system choose, so the URL must take the port from the
  // listener.
  const std::uint16_t port = listener->port();
  if (port == 0) {
    return std::unexpected(NetError::Io{"could not read the listener's local address"});
  }
  // The host goes into the URL as it is, so an advertised IPv6 literal must already carry its
  // brackets.
  const std::string host = advertised_host ? std::move(*advertised_host) : detect_local_lan_ip();
  const std::string url = fmt::format("http://{}:{}/transfer/{}", host, port, token);
  const std::string link = build_transfer_link(TransferUriPayload{url, pairing_code});

  auto [shutdown_tx, shutdown_rx] = make_watch(false);
  auto stop = std::make_shared<StopFanout>();
  // Read before the blob moves into the slot. Likewise the link and the proof are made before the
  // pairing code moves into the offer.
  const std::uint64_t size_bytes = blob.size();
  auto slot = std::make_shared<TransferSlot>();
  slot->token = std::move(token);
  slot->proof = pairing_proof(pairing_code);
  slot->blob = std::move(blob);
  slot->stop = stop;
  slot->end = std::make_shared<TransferEndCause>();
  slot->executor = executor;
  slot->settings = settings;

  HttpRouter router;
  router.get("/transfer/{token}", [slot](HttpRequest& request) { return serve_once(*slot, request); });
  HttpServerTiming timing;
  timing.io_timeout = settings.write_timeout;
  timing.answer_min_bytes_per_second = settings.min_bytes_per_second;

  stop_after(executor, settings.expiry, stop, slot->end, TransferEnd::Expired);
  auto server = HttpServerControl::serve(std::move(*listener), std::move(router), timing);
  // The cause is read when the stop fires, not when this callback is registered.
  stop->on_stop([server, end = slot->end, on_end = std::move(on_end), url] {
    server.stop();
    if (on_end) on_end(url, end->cause());
  });
  trigger_on_shutdown(executor, std::move(shutdown_rx), stop);

  DeviceTransferOffer offer{link, url, std::move(pairing_code), kTransferLifetimeSecs, size_bytes};
  return DeviceTransferHandle(std::move(offer), std::move(shutdown_tx));
}

NetResult<DeviceTransferHandle> start_device_transfer_server(const asio::any_io_executor& executor,
                                                             std::vector<std::uint8_t> blob, std::string pairing_code) {
  return start_device_transfer_server_on(executor, "0.0.0.0:0", std::nullopt, std::move(blob),
                                         std::move(pairing_code));
}

// ---- pairing code and local address ----

std::string generate_pairing_code() {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 counts as zero. The loop below splits the value into bytes, lowest
  // first.
  std::uint64_t time_value = nanos.count() < 0 ? 0 : static_cast<std::uint64_t>(nanos.count());
  std::array<std::uint8_t, 8> t{};
  for (auto& byte : t) {
    byte = static_cast<std::uint8_t>(time_value & 0xFF);
    time_value >>= 8;
  }
  const auto key_pair = crypto::IdentityKeyPair::generate();
  const auto p = key_pair.ik_dh_pub();

  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string code;
  code.reserve(39);
  for (std::size_t i = 0; i < 16; ++i) {
    // Folds 32 key bytes into 16 and uses the 8 time bytes twice: for i = 9 this is p[9] ^ p[25] ^
    // t[1].
    const auto c = static_cast<std::uint8_t>(p[i] ^ p[16 + i] ^ t[i % 8]);
    // Dashes precede bytes 2, 4 and so on up to 14: 32 digits and 7 dashes fill the 39 characters
    // reserved.
    if (i > 0 && i % 2 == 0) code.push_back('-');
    code.push_back(kHex[c >> 4]);
    code.push_back(kHex[c & 0x0F]);
  }
  return code;
}

std::string detect_local_lan_ip(std::string_view probe_address) {
  static constexpr std::string_view kFallback = "127.0.0.1";
  // Never run, since the socket calls below are synchronous.
  asio::io_context context;
  asio::ip::udp::socket socket(context);
  boost::system::error_code error;
  // Accepts only a literal address; a host name ends in the fallback.
  auto target = asio::ip::make_address(probe_address, error);
  if (error) return std::string(kFallback);
  socket.open(target.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), error);
  if (error) return std::string(kFallback);
  // Connecting a UDP socket only picks the route and the local address.
  socket.connect(asio::ip::udp::endpoint(target, 80), error);
  if (error) return std::string(kFallback);
  const auto local = socket.local_endpoint(error);
  if (error) return std::string(kFallback);
  const auto address = local.address();
  // Other devices cannot reach such an address; ::1 also becomes the one fallback text.
  if (address.is_loopback() || address.is_unspecified()) return std::string(kFallback);
  return address.to_string();
}

}  // namespace quorvane::net
