#include "app/relay_urls.hpp"

#include "common/text.hpp"
#include "store/advertised_relay.hpp"

namespace quorvane::app {

std::string normalised_relay_url(std::string_view url) {
  std::string normalised = text::trim(url);
  while (!normalised.empty() && normalised.back() == '/') {
    normalised.pop_back();
  }
  return normalised;
}

bool is_loopback_relay_url(std::string_view url) { return store::names_loopback_host(url); }

}  // namespace quorvane::app
