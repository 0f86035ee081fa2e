#include "app/relay_urls.hpp"

#include <boost/url/parse.hpp>

#include "common/text.hpp"

namespace quorvane::app {

std::string normalised_relay_url(std::string_view url) {
  std::string normalised = text::trim(url);
  while (!normalised.empty() && normalised.back() == '/') {
    normalised.pop_back();
  }
  return normalised;
}

bool is_loopback_relay_url(std::string_view url) {
  const std::string trimmed = text::trim(url);
  auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed) {
    return false;
  }
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      return parsed->host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6:
      // ::1, or 127.x.y.z written as an IPv4-mapped address.
      return parsed->host_ipv6_address().is_loopback() ||
             (parsed->host_ipv6_address().is_v4_mapped() && parsed->host_ipv6_address().to_bytes()[12] == 127);
    case boost::urls::host_type::name: {
      std::string host = parsed->host_name();
      for (char& c : host) {
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
      if (!host.empty() && host.back() == '.') {
        host.pop_back();
      }
      return host == "localhost" || host.ends_with(".localhost");
    }
    default:
      return false;
  }
}

}  // namespace quorvane::app
