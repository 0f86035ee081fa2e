#pragma once
// The transfer link a person is handed to move a profile to a new device:
// where to fetch the encrypted backup and the pairing code that opens it.

#include <string>
#include <string_view>
#include <tuple>

#include "common/json/codec.hpp"
#include "net/net_error.hpp"

namespace quorvane::net {

inline constexpr std::string_view kTransferLinkPrefix = "quorvane://transfer/";
inline constexpr std::string_view kInvalidTransferLink = "Invalid quorvane://transfer URI";

// The JSON inside a transfer link; read from the object or from the array [url, code].
struct TransferUriPayload {
  std::string url;
  std::string code;

  bool operator==(const TransferUriPayload&) const = default;
  static constexpr std::string_view json_name = "TransferUriPayload";
  static constexpr auto json_fields() {
    return std::tuple{json::field("url", &TransferUriPayload::url), json::field("code", &TransferUriPayload::code)};
  }
};

// "quorvane://transfer/" and the URL-safe Base64 (no padding) of the payload's compact JSON.
std::string build_transfer_link(const TransferUriPayload& payload);

// Reads a link: white space around it and around the Base64 part is ignored;
// the prefix is case-sensitive. A wrong prefix is `InvalidEndpoint` with the
// text; Base64 that is padded, outside the alphabet or has stray bits is
// `InvalidEndpoint` "Invalid quorvane://transfer URI"; JSON that is not the
// payload is `NetError::Json`.
NetResult<TransferUriPayload> parse_transfer_link(std::string_view link);

}  // namespace quorvane::net
