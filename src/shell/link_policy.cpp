/*
 * Decides by the parsed parts of a URL, not by its leading text; what does not parse is false for
 * both functions.
 */
#include "shell/link_policy.hpp"

#include <boost/url/parse.hpp>

namespace quorvane::shell {

bool opens_outside(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  // The id ignores letter case, so HTTPS matches too.
  const auto scheme = parsed->scheme_id();
  if (scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https) {
    return parsed->has_authority() && !parsed->host().empty() && !parsed->has_userinfo();
  }
  const auto name = parsed->scheme();
  // The address is the path here, so a bare mailto: fails.
  return (name == "mailto" || name == "tel") && !parsed->path().empty();
}

bool is_page_origin(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  // The whole host must match, so localhost.evil fails.
  return parsed->scheme() == kPageScheme && parsed->has_authority() && parsed->encoded_host() == "localhost" &&
         !parsed->has_port() && !parsed->has_userinfo();
}

}  // namespace quorvane::shell
