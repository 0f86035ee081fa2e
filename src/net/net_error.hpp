#pragma once
// The error of the network library's public operations (relay client,
// sessions, LAN clients, device transfer). Callers only show it, through
// `to_string`, whose fixed prefixes other layers rely on.

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/error_value.hpp"
#include "crypto/error.hpp"

namespace quorvane::net {

class NetError : public ErrorVariantAccess<NetError> {
 public:
  // Variants in their fixed order (the order is the `kind()` index).
  struct Http {  // the HTTP client failed: request, connect, TLS, time-out, redirects, body
    std::string message;
    bool operator==(const Http&) const = default;
  };
  struct RelayRejected {  // the relay answered with a status outside 200..299
    std::uint16_t status = 0;
    std::string body;
    bool operator==(const RelayRejected&) const = default;
  };
  struct Crypto {
    crypto::CryptoError error;
    bool operator==(const Crypto&) const = default;
  };
  struct WebSocket {
    std::string message;
    bool operator==(const WebSocket&) const = default;
  };
  struct InvalidEndpoint {  // the offending URL
    std::string url;
    bool operator==(const InvalidEndpoint&) const = default;
  };
  struct Io {
    std::string message;
    bool operator==(const Io&) const = default;
  };
  struct Json {  // JSON this program encodes or decodes itself (not relay answers)
    std::string message;
    bool operator==(const Json&) const = default;
  };

  using Variant = std::variant<Http, RelayRejected, Crypto, WebSocket, InvalidEndpoint, Io, Json>;
  enum class Kind { Http, RelayRejected, Crypto, WebSocket, InvalidEndpoint, Io, Json };

  template <class V>
    requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, NetError>)
  NetError(V&& variant) : value_(std::forward<V>(variant)) {}  // NOLINT(google-explicit-constructor)
  // A crypto failure converts as the `Crypto` variant.
  NetError(crypto::CryptoError error) : value_(Crypto{std::move(error)}) {}  // NOLINT(google-explicit-constructor)

  const Variant& variant() const noexcept { return value_; }

  // The display text, e.g. "relay rejected request (404): peer bundle not found".
  std::string to_string() const;

  bool operator==(const NetError&) const = default;

 private:
  Variant value_;
};

template <class T>
using NetResult = std::expected<T, NetError>;

std::ostream& operator<<(std::ostream& out, const NetError& error);

}  // namespace quorvane::net
