/*
 * Reads the proxy variables into settings once, then decides per request which proxy applies.
 * from_environment stores trimmed proxy texts without parsing them, and lowercased bypass entries;
 * proxy_for picks the text for the scheme, tests the host against the entries and only then parses
 * the URL. A malformed proxy URL therefore shows up as an error on the requests that would use it,
 * not at load time.
 */
#include "net/proxy_settings.hpp"

#include <cstdlib>

#include <boost/url/parse.hpp>

#include "common/base64.hpp"
#include "common/text.hpp"

namespace quorvane::net {
namespace {

std::optional<std::string> process_environment(const char* name) {
  if (const char* value = std::getenv(name); value != nullptr) {  // NOLINT(concurrency-mt-unsafe)
    return std::string(value);
  }
  return std::nullopt;
}


}  // namespace

ProxySettings ProxySettings::from_environment(const std::function<std::optional<std::string>(const char*)>& lookup) {
  // A blank value counts as unset, so an empty upper-case variable falls through to the lower-case
  // one; the result is empty when neither has text.
  const auto get = [&](const char* upper, const char* lower) -> std::string {
    const auto read = [&](const char* name) { return lookup ? lookup(name) : process_environment(name); };
    for (const char* name : {upper, lower}) {
      if (auto value = read(name); value && !text::trim(*value).empty()) {
        return text::trim(*value);
      }
    }
    return {};
  };
  ProxySettings settings;
  const std::string all = get("ALL_PROXY", "all_proxy");
  settings.http_proxy_ = get("HTTP_PROXY", "http_proxy");
  settings.https_proxy_ = get("HTTPS_PROXY", "https_proxy");
  // ALL_PROXY only fills gaps: a scheme's own variable wins over it.
  if (settings.http_proxy_.empty()) {
    settings.http_proxy_ = all;
  }
  if (settings.https_proxy_.empty()) {
    settings.https_proxy_ = all;
  }
  const std::string no_proxy = get("NO_PROXY", "no_proxy");
  std::size_t start = 0;
  // Splits at commas and drops blank entries, which bypassed relies on when it calls front(). For
  // "a, .B.org" the pieces end at 1 and 9, giving "a" and ".b.org"; start then becomes 10, past
  // the size, and the loop ends.
  while (start <= no_proxy.size()) {
    const std::size_t end = std::min(no_proxy.find(',', start), no_proxy.size());
    std::string entry = text::to_lower(text::trim(std::string_view(no_proxy).substr(start, end - start)));
    if (!entry.empty()) {
      settings.no_proxy_.push_back(std::move(entry));
    }
    start = end + 1;
  }
  return settings;
}

bool ProxySettings::bypassed(std::string_view host) const {
  const std::string name = text::to_lower(host);
  for (const std::string& entry : no_proxy_) {
    if (entry == "*") {
      return true;
    }
    // "example.org" and ".example.org" both cover the domain and its subdomains.
    const std::string_view domain = entry.front() == '.' ? std::string_view(entry).substr(1) : entry;
    if (name == domain) {
      return true;
    }
    // The dot before the suffix keeps matches on label borders: with "example.org",
    // "api.example.org" has '.' at index 3 and matches, while "badexample.org" has 'd' at index 2
    // and does not.
    if (name.size() > domain.size() && name.ends_with(domain) && name[name.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::optional<std::expected<ProxyEndpoint, std::string>> ProxySettings::proxy_for(std::string_view scheme,
                                                                                   std::string_view host) const {
  // Any scheme other than exactly "https" takes the HTTP proxy.
  const std::string& configured = scheme == "https" ? https_proxy_ : http_proxy_;
  if (configured.empty() || bypassed(host)) {
    return std::nullopt;
  }
  // A proxy given without a scheme is an HTTP proxy.
  const std::string text = configured.find("://") == std::string::npos ? "http://" + configured : configured;
  const auto url = boost::urls::parse_uri(text);
  if (!url || url->host().empty()) {
    return std::expected<ProxyEndpoint, std::string>(std::unexpected("invalid proxy url: " + configured));
  }
  ProxyEndpoint proxy;
  proxy.scheme = text::to_lower(url->scheme());
  proxy.host = url->host_type() == boost::urls::host_type::ipv6 ? url->host_ipv6_address().to_string()
                                                                 : std::string(url->host_address());
  proxy.port = url->has_port() ? std::string(url->port()) : std::string("80");
  if (proxy.scheme != "http") {
    return std::expected<ProxyEndpoint, std::string>(std::unexpected("unsupported proxy scheme: " + proxy.scheme));
  }
  if (url->has_userinfo()) {
    // user() and password() return percent-decoded text, so "p%40ss" in the URL is encoded here as
    // "p@ss".
    const std::string credentials = url->user() + ":" + url->password();
    proxy.basic_credentials = base64::encode(
        std::span(reinterpret_cast<const std::uint8_t*>(credentials.data()), credentials.size()));
  }
  return std::expected<ProxyEndpoint, std::string>(std::move(proxy));
}

}  // namespace quorvane::net
