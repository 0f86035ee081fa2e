#pragma once
// The receiving side of a device transfer: reads a transfer link (or a plain
// URL with the pairing code), downloads the sealed backup once, with a proof
// of the pairing code, and gives the bytes with the code that opens them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/secret.hpp"
#include "net/device_transfer.hpp"
#include "net/net_error.hpp"

namespace quorvane::net {

// The largest sealed backup a receiver takes.
inline constexpr std::size_t kMaxTransferPayloadBytes = 64 * 1024 * 1024;

struct TransferFetchSettings {
  std::chrono::milliseconds connect_timeout{5'000};
  // The download's base time; the blob adds its share at `min_bytes_per_second`.
  std::chrono::milliseconds total_timeout{30'000};
  std::size_t max_payload_bytes = kMaxTransferPayloadBytes;
  std::size_t min_bytes_per_second = kTransferMinBytesPerSecond;
};

struct FetchedTransfer {
  std::vector<std::uint8_t> blob;  // sealed under the pairing code
  std::string pairing_code;        // as the link carried it, or the argument trimmed

  FetchedTransfer() = default;
  FetchedTransfer(std::vector<std::uint8_t> blob_in, std::string code)
      : blob(std::move(blob_in)), pairing_code(std::move(code)) {}
  FetchedTransfer(FetchedTransfer&&) noexcept = default;
  FetchedTransfer& operator=(FetchedTransfer&&) noexcept = default;
  FetchedTransfer(const FetchedTransfer&) = delete;
  FetchedTransfer& operator=(const FetchedTransfer&) = delete;
  ~FetchedTransfer() { secure_wipe(pairing_code.data(), pairing_code.size()); }
};

// `link_or_url` trimmed: a text beginning with "quorvane://transfer/" is a
// transfer link, whose URL and code are used as they stand (the
// `pairing_code` argument is then ignored); anything else is a plain URL
// and needs `pairing_code` ("Pairing code is required" when absent or
// blank). The URL must begin with "http://" or "https://". One GET without
// any proxy, with `kPairingProofHeader`; the answer must be 2xx with 1 to
// `max_payload_bytes` bytes ("Transfer payload size out of bounds"). Failures:
// `InvalidEndpoint` for the texts above and an undecodable link, `Json` for a
// link whose JSON is not the payload, `Http` for the transport, and
// `RelayRejected` with the server's status and text.
boost::asio::awaitable<NetResult<FetchedTransfer>> fetch_device_transfer_blob(std::string link_or_url,
                                                                              std::optional<std::string> pairing_code,
                                                                              TransferFetchSettings settings = {});

}  // namespace quorvane::net
