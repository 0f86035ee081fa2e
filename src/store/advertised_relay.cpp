/*
 * Judges from a URL's text alone whether its host is this machine. The trimmed text is parsed as a
 * URI and the host is tested by its kind, IPv4, IPv6 or name; no name is looked up.
 */
#include "store/advertised_relay.hpp"

#include <boost/url/parse.hpp>

#include "common/text.hpp"

namespace quorvane::store {

bool names_loopback_host(std::string_view url) {
  const std::string trimmed = text::trim(url);
  auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed) {
    return false;
  }
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      return parsed->host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6: {
      const auto address = parsed->host_ipv6_address();
      return address.is_loopback() || (address.is_v4_mapped() && address.to_bytes()[12] == 127);
    }
    case boost::urls::host_type::name: {
      const std::string host = text::to_lower(parsed->encoded_host().decode());
      constexpr std::string_view kLocalhost = "localhost";
      std::string_view name = host;
      // One closing dot is dropped, so "relay.localhost." is compared as "relay.localhost".
      if (name.ends_with('.')) name.remove_suffix(1);
      return name == kLocalhost || name.ends_with(".localhost");
    }
    default:
      return false;
  }
}

}  // namespace quorvane::store
