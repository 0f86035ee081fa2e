#include "relay/form_query.hpp"

#include <boost/url/parse_query.hpp>

#include "common/text.hpp"

namespace quorvane::relay {

std::expected<std::optional<std::string>, std::string> form_query_value(std::string_view encoded_query,
                                                                         std::string_view name) {
  auto params = boost::urls::parse_query(encoded_query);
  if (!params) {
    return std::unexpected("invalid percent-encoding or character in the query");
  }
  boost::urls::encoding_opts form;
  form.space_as_plus = true;
  for (const auto param : *params) {
    if (param.key.decode(form) != name) {
      continue;
    }
    std::string value = param.has_value ? param.value.decode(form) : std::string();
    if (!text::is_valid_utf8(value)) {
      return std::unexpected("the value of `" + std::string(name) + "` is not UTF-8 text");
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace quorvane::relay
