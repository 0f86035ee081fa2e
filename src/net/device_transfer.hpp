#pragma once
// The one-shot device transfer: an HTTP server (no TLS) that hands one blob,
// an encrypted backup made with the pairing code as passphrase, to the first
// GET with the right token and a proof of the pairing code, then stops 350 ms
// later; it stops anyway 180 s after the start, after a few wrong pairing
// codes, or when its handle is destroyed. The code itself never crosses the
// network: it is the backup's passphrase, and the blob travels in the clear.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/json/codec.hpp"
#include "common/watch.hpp"
#include "net/http_server.hpp"
#include "net/net_error.hpp"
#include "net/stop_fanout.hpp"
#include "net/transfer_link.hpp"

namespace quorvane::net {

inline constexpr std::uint64_t kTransferLifetimeSecs = 180;
// Any address beyond the local networks selects the default route; this one
// is reserved for documentation, and no datagram is ever sent to it.
inline constexpr std::string_view kRouteProbeAddress = "192.0.2.1";

// The request header that carries `pairing_proof` of the receiver's code.
inline constexpr std::string_view kPairingProofHeader = "X-Quorvane-Pairing-Proof";

// The slowest steady rate at which a download still goes through: each side
// allows its base time plus a second for every this many bytes of the blob,
// so a vault near the size bound may take many minutes on a poor link.
inline constexpr std::size_t kTransferMinBytesPerSecond = 64 * 1024;

struct TransferSettings {
  std::chrono::milliseconds expiry{kTransferLifetimeSecs * 1000};  // from the start
  std::chrono::milliseconds after_download{350};                   // from the download, or the last wrong code
  // Requests with the right token but a wrong or missing proof; this many end the offer.
  std::size_t max_wrong_pairing_codes = 5;
  // Writing the blob may take this long plus its share at `min_bytes_per_second`.
  std::chrono::milliseconds write_timeout{120'000};
  std::size_t min_bytes_per_second = kTransferMinBytesPerSecond;
};

// What a receiver sends to show it holds the pairing code (white space around
// it ignored, as the backup's passphrase ignores it): lower-case hex of
// HMAC-SHA-256 under the code of a fixed label. One-way, so a listener on the
// network learns nothing that opens the blob.
std::string pairing_proof(std::string_view pairing_code);

// What the page receives, written as compact JSON in this member order.
struct DeviceTransferOffer {
  std::string transfer_uri;  // the transfer link
  std::string lan_url;       // "http://{host}:{port}/transfer/{token}"
  std::string pairing_code;
  std::uint64_t expires_in_secs = kTransferLifetimeSecs;  // never counts down
  std::uint64_t size_bytes = 0;

  bool operator==(const DeviceTransferOffer&) const = default;
  static constexpr std::string_view json_name = "DeviceTransferOffer";
  static constexpr auto json_fields() {
    return std::tuple{json::field("transfer_uri", &DeviceTransferOffer::transfer_uri),
                      json::field("lan_url", &DeviceTransferOffer::lan_url),
                      json::field("pairing_code", &DeviceTransferOffer::pairing_code),
                      json::field("expires_in_secs", &DeviceTransferOffer::expires_in_secs),
                      json::field("size_bytes", &DeviceTransferOffer::size_bytes)};
  }
};

// Why a transfer's server stopped: the first cause wins.
enum class TransferEnd : std::uint8_t {
  Completed,   // a download went out whole
  Expired,     // its lifetime ran out
  Stopped,     // its owner stopped it or let its handle go
  WrongCodes,  // too many wrong pairing codes
};
// "completed", "expired", "stopped", "wrong_codes".
std::string_view transfer_end_name(TransferEnd end);

// Hears, once, that a transfer's server stopped: which (its download URL) and
// why. It runs on whichever thread stopped the transfer and must not block.
using TransferEndedHook = std::function<void(std::string_view lan_url, TransferEnd)>;

// Remembers the first cause named for a transfer's end.
class TransferEndCause {
 public:
  void name(TransferEnd cause);
  TransferEnd cause() const;  // Stopped when none was named

 private:
  mutable std::mutex mutex_;
  std::optional<TransferEnd> cause_;
};

// What the running server's handler shares between requests; always held by a shared_ptr.
struct TransferSlot : std::enable_shared_from_this<TransferSlot> {
  std::string token;
  std::string proof;  // `pairing_proof` of the code
  std::mutex blob_mutex;
  // Guarded by `blob_mutex`:
  std::optional<std::vector<std::uint8_t>> blob;  // present until a download completes or the offer ends
  bool sending = false;                            // a download holds the blob now
  std::size_t wrong_codes = 0;
  bool ended_by_wrong_codes = false;
  std::shared_ptr<StopFanout> stop;       // the transfer's stop
  std::shared_ptr<TransferEndCause> end;  // why it stopped
  boost::asio::any_io_executor executor;  // runs the stop after a download
  TransferSettings settings;
};

// One request on "/transfer/{token}": 404 "invalid transfer token" for a token
// of another length or content (compared in constant time); 410 "transfer
// already consumed" once the blob is gone, or "transfer ended after too many
// wrong pairing codes"; 409 "transfer in progress" while another download
// holds the blob; 403 "invalid pairing code" when the proof header is
// missing or wrong (counted: the last allowed one drops the blob and stops the
// transfer `after_download` later); else 200 with the blob as
// "application/octet-stream". The offer is spent only once the whole blob was
// written, and the transfer stops `after_download` later; a download that
// broke off puts the blob back for another try while the offer lasts.
// A HEAD request is answered the same way without taking the blob.
HttpResponse serve_once(TransferSlot& slot, const HttpRequest& request);

// The owner's handle. Destroying it stops the transfer; so does `stop`. The
// offer stays as it was, also after the server has ended.
class DeviceTransferHandle {
 public:
  DeviceTransferHandle(DeviceTransferOffer offer, WatchSender<bool> shutdown_tx)
      : offer_(std::move(offer)), shutdown_tx_(std::move(shutdown_tx)) {}
  DeviceTransferHandle(DeviceTransferHandle&& other) noexcept
      : offer_(std::move(other.offer_)), shutdown_tx_(std::move(other.shutdown_tx_)) {
    other.shutdown_tx_.reset();
  }
  DeviceTransferHandle& operator=(DeviceTransferHandle&& other) noexcept;
  DeviceTransferHandle(const DeviceTransferHandle&) = delete;
  DeviceTransferHandle& operator=(const DeviceTransferHandle&) = delete;
  ~DeviceTransferHandle();

  const DeviceTransferOffer& offer() const { return offer_; }
  // Sends true on the transfer's shutdown signal; nothing happens when it has ended.
  void stop();

 private:
  DeviceTransferOffer offer_;
  std::optional<WatchSender<bool>> shutdown_tx_;
};

// Starts the transfer server on `bind_address` ("host:port"; the first
// resolved address that binds) and returns once it listens. The URL's host is
// `advertised_host` unchanged when given, else `detect_local_lan_ip()`.
// Resolving or binding failures are `NetError::Io`. `on_end` hears when the
// server stops, whatever stops it.
NetResult<DeviceTransferHandle> start_device_transfer_server_on(const boost::asio::any_io_executor& executor,
                                                                std::string_view bind_address,
                                                                std::optional<std::string> advertised_host,
                                                                std::vector<std::uint8_t> blob,
                                                                std::string pairing_code, TransferSettings settings = {},
                                                                TransferEndedHook on_end = {});

// `start_device_transfer_server_on` with "0.0.0.0:0" and the detected host.
NetResult<DeviceTransferHandle> start_device_transfer_server(const boost::asio::any_io_executor& executor,
                                                             std::vector<std::uint8_t> blob, std::string pairing_code);

// Eight groups of four upper-case hex digits joined by "-" (39 characters),
// mixed from a fresh X25519 public key and the current time. Never fails.
std::string generate_pairing_code();

// The local address the system would use to reach `probe_address` (a UDP
// socket is connected, which sends nothing), as text; "127.0.0.1" when that
// is a loopback or unspecified address or anything fails.
std::string detect_local_lan_ip(std::string_view probe_address = kRouteProbeAddress);

}  // namespace quorvane::net
