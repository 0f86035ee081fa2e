#pragma once
// Reading one parameter of a request's query string in the form encoding
// that browsers and our relay client write ("+" for a space, "%XX" escapes).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::relay {

// The decoded value of the first parameter called `name` in `encoded_query`
// (the text after "?"); none when it is absent, empty when it has no value.
// Fails with the reason when the query is not valid percent-encoded text or
// the value is not UTF-8.
std::expected<std::optional<std::string>, std::string> form_query_value(std::string_view encoded_query,
                                                                         std::string_view name);

}  // namespace quorvane::relay
