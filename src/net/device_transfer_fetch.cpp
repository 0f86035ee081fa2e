/*
 * Downloads a transfer's blob on the receiving side, from either a transfer link or a plain URL
 * with a separate pairing code. read_source reduces both forms to one URL and code; the fetch then
 * sends a proof derived from the code and returns the blob together with the code. Failures come
 * back as NetError values.
 */
#include "net/device_transfer_fetch.hpp"

#include <string_view>
#include <utility>

#include "common/text.hpp"
#include "net/device_transfer.hpp"
#include "net/http_client.hpp"
#include "net/transfer_link.hpp"

namespace quorvane::net {

namespace {

// The destructor wipes the code, which covers the fetch's early returns; copying is deleted so
// that no second copy arises unnoticed.
struct TransferSource {
  std::string url;
  std::string pairing_code;

  TransferSource(std::string url_in, std::string code) : url(std::move(url_in)), pairing_code(std::move(code)) {}
  TransferSource(TransferSource&&) noexcept = default;
  TransferSource(const TransferSource&) = delete;
  ~TransferSource() { secure_wipe(pairing_code.data(), pairing_code.size()); }
};

// A link brings its own code, so `pairing_code` is ignored for it. A plain URL needs one that is
// not empty after trimming.
NetResult<TransferSource> read_source(std::string_view link_or_url, const std::optional<std::string>& pairing_code) {
  const std::string trimmed = text::trim(link_or_url);
  if (std::string_view(trimmed).starts_with(kTransferLinkPrefix)) {
    auto payload = parse_transfer_link(trimmed);
    if (!payload) {
      return std::unexpected(std::move(payload.error()));
    }
    return TransferSource(std::move(payload->url), std::move(payload->code));
  }
  std::string code = pairing_code ? text::trim(*pairing_code) : std::string();
  if (code.empty()) {
    return std::unexpected(NetError::InvalidEndpoint{"Pairing code is required"});
  }
  return TransferSource(trimmed, std::move(code));
}

}  // namespace

boost::asio::awaitable<NetResult<FetchedTransfer>> fetch_device_transfer_blob(std::string link_or_url,
                                                                              std::optional<std::string> pairing_code,
                                                                              TransferFetchSettings settings) {
  auto source = read_source(link_or_url, pairing_code);
  // Done before the error check and before the first suspension, so the argument is cleared on
  // failure too and does not last through the download.
  if (pairing_code) {
    secure_wipe(pairing_code->data(), pairing_code->size());
  }
  if (!source) {
    co_return std::unexpected(std::move(source.error()));
  }
  if (!source->url.starts_with("http://") && !source->url.starts_with("https://")) {
    co_return std::unexpected(NetError::InvalidEndpoint{"Transfer URL must start with http:// or https://"});
  }

  HttpClientSettings client_settings;
  client_settings.connect_timeout = settings.connect_timeout;
  client_settings.total_timeout = settings.total_timeout;
  client_settings.max_response_body_bytes = settings.max_payload_bytes;
  client_settings.body_min_bytes_per_second = settings.min_bytes_per_second;
  auto client = HttpClient::create(std::move(client_settings));
  if (!client) {
    co_return std::unexpected(std::move(client.error()));
  }
  ClientRequest request;
  request.url = source->url;
  request.credentials.push_back(HttpHeader{std::string(kPairingProofHeader), pairing_proof(source->pairing_code)});
  auto response = co_await client->send(std::move(request));
  if (!response) {
    co_return std::unexpected(std::move(response.error()));
  }
  // The body travels with the status, so a 410 keeps the server's reason, such as "transfer
  // already consumed".
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(NetError::RelayRejected{response->status, std::move(response->body)});
  }
  const auto out_of_bounds = [] { return NetError::InvalidEndpoint{"Transfer payload size out of bounds"}; };
  // Checked before `body_error`, so an oversized body is reported by its size even if an error
  // text is set too.
  if (response->body_too_large) {
    co_return std::unexpected(out_of_bounds());
  }
  if (response->body_error) {
    co_return std::unexpected(NetError::Http{std::move(*response->body_error)});
  }
  if (response->body.empty()) {
    co_return std::unexpected(out_of_bounds());
  }
  std::vector<std::uint8_t> blob(response->body.begin(), response->body.end());
  // Swapping releases the buffer, where clear() may keep it, so a large blob is not held twice.
  std::string().swap(response->body);
  co_return FetchedTransfer(std::move(blob), std::move(source->pairing_code));
}

}  // namespace quorvane::net
