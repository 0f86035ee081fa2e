#pragma once
// Which HTTP proxy a request goes through, from the usual environment
// variables: HTTP_PROXY / HTTPS_PROXY for their scheme, ALL_PROXY for both,
// NO_PROXY for hosts that go direct (each in upper or lower case, upper
// first). Only "http://" proxies are spoken; another proxy scheme makes the
// requests that would use it fail rather than go out unproxied.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::net {

struct ProxyEndpoint {
  std::string scheme;  // "http"; anything else is refused when used
  std::string host;
  std::string port;
  std::string basic_credentials;  // Base64 of "user:password" when the proxy URL has them
  bool operator==(const ProxyEndpoint&) const = default;
};

class ProxySettings {
 public:
  // No proxy at all (the LAN clients, and tests).
  ProxySettings() = default;

  // Reads the variables through `lookup` (the process environment by default).
  static ProxySettings from_environment(
      const std::function<std::optional<std::string>(const char*)>& lookup = {});

  // The proxy for a request to `host` over `scheme` ("http" or "https"),
  // or nothing for a direct connection. A proxy URL that cannot be read is
  // reported as an error text.
  std::optional<std::expected<ProxyEndpoint, std::string>> proxy_for(std::string_view scheme,
                                                                       std::string_view host) const;

 private:
  bool bypassed(std::string_view host) const;

  std::string http_proxy_;
  std::string https_proxy_;
  std::vector<std::string> no_proxy_;
};

}  // namespace quorvane::net
