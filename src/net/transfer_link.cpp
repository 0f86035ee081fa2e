/*
 * A link is the fixed prefix followed by encoded JSON; parsing undoes the building steps in
 * reverse order and returns at the first one that fails, with that step's own error.
 */
#include "net/transfer_link.hpp"

#include <cstdint>
#include <span>
#include <utility>

#include "common/base64.hpp"
#include "common/text.hpp"

namespace quorvane::net {

std::string build_transfer_link(const TransferUriPayload& payload) {
  const std::string json_text = json::to_compact(payload);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(json_text.data());
  return std::string(kTransferLinkPrefix) + base64::encode_url(std::span<const std::uint8_t>(bytes, json_text.size()));
}

NetResult<TransferUriPayload> parse_transfer_link(std::string_view link) {
  const std::string trimmed = text::trim(link);
  if (!std::string_view(trimmed).starts_with(kTransferLinkPrefix)) {
    return std::unexpected(NetError::InvalidEndpoint{trimmed});
  }
  // The prefix check above guarantees at least 20 characters, so substr cannot throw; a space or
  // line break between the prefix and the data is dropped here.
  const std::string encoded = text::trim(std::string_view(trimmed).substr(kTransferLinkPrefix.size()));
  auto bytes = base64::decode_url(encoded);
  if (!bytes) {
    return std::unexpected(NetError::InvalidEndpoint{std::string(kInvalidTransferLink)});
  }
  // This is a view into bytes, which must stay alive and unchanged until from_text has returned.
  const std::string_view json_text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto payload = json::from_text<TransferUriPayload>(json_text);
  if (!payload) {
    return std::unexpected(NetError::Json{payload.error().to_string()});
  }
  return std::move(*payload);
}

}  // namespace quorvane::net
