/*
 * Reduces relay URLs to a form that can be compared: normalised_relay_url only trims text, while
 * relay_identity parses that result and rewrites its parts.
 */
#include "app/relay_urls.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/text.hpp"
#include "store/advertised_relay.hpp"

namespace quorvane::app {

namespace {

constexpr std::string_view kApiPath = "/api/quorvane";

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') {
    text.pop_back();
  }
  return text;
}

}  // namespace

std::string normalised_relay_url(std::string_view url) { return without_trailing_slashes(text::trim(url)); }

std::string relay_identity(std::string_view url) {
  const std::string normalised = normalised_relay_url(url);
  auto parsed = boost::urls::parse_absolute_uri(normalised);
  if (!parsed) {
    return normalised;
  }
  boost::urls::url identity(*parsed);
  identity.normalize_scheme();
  identity.normalize_authority();
  const auto scheme = identity.scheme_id();
  if ((identity.has_port() && identity.port().empty()) ||
      (scheme == boost::urls::scheme::http && identity.port() == "80") ||
      (scheme == boost::urls::scheme::https && identity.port() == "443")) {
    identity.remove_port();
  }
  std::string path = without_trailing_slashes(std::string(identity.encoded_path()));
  if (path.ends_with(kApiPath)) {
    path = without_trailing_slashes(path.substr(0, path.size() - kApiPath.size()));
  }
  identity.set_encoded_path(path);
  return std::string(identity.buffer());
}

bool is_loopback_relay_url(std::string_view url) { return store::names_loopback_host(url); }

}  // namespace quorvane::app
