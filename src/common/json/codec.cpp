/*
 * Holds the parts of the JSON codecs that need no templates: reading a variant's name or index,
 * reading a unit body and dumping trees as text. The readers peek at the kind of the next value to
 * choose a path, and accept some forms only when the source is not text. The dumps replace invalid
 * UTF-8 instead of throwing.
 */
#include "common/json/codec.hpp"

namespace quorvane::json {

ReadResult<std::size_t> read_variant_identifier(Source& src, std::span<const std::string_view> names) {
  auto kind = src.peek();
  if (!kind) {
    return std::unexpected(kind.error());
  }
  if (*kind == Kind::Number && src.origin() != Origin::Text) {
    auto number = src.read_number("variant identifier");
    if (!number) {
      return std::unexpected(number.error());
    }
    // With three names the numbers 0 to 2 are taken, and 3 is refused with "variant index 0 <= i <
    // 3".
    if (const auto* u = std::get_if<std::uint64_t>(&*number); u != nullptr && *u < names.size()) {
      return static_cast<std::size_t>(*u);
    }
    if (const auto* u = std::get_if<std::uint64_t>(&*number)) {
      return std::unexpected(
          invalid_value(unexpected::unsigned_integer(*u), fmt::format("variant index 0 <= i < {}", names.size())));
    }
    return std::unexpected(invalid_type(describe_number(*number), "variant identifier"));
  }
  auto name = src.read_string("variant identifier");
  if (!name) {
    return std::unexpected(name.error());
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *name) {
      return i;
    }
  }
  return std::unexpected(at(src, unknown_variant(*name, one_of(names))));
}

ReadResult<void> read_unit(Source& src) {
  auto is_null = src.take_null();
  if (!is_null) {
    return std::unexpected(is_null.error());
  }
  if (*is_null) {
    return {};
  }
  auto kind = src.peek();
  if (!kind) {
    return std::unexpected(kind.error());
  }
  // A buffered or parsed value may spell a unit body as an empty object.
  if (*kind == Kind::Object && src.origin() != Origin::Text) {
    auto body = src.buffer();
    if (!body) {
      return std::unexpected(body.error());
    }
    // The kind alone doesn't tell whether an object is empty, so it has been buffered to look at
    // its members.
    if (const auto* members = std::get_if<ContentObject>(&body->value); members != nullptr && members->empty()) {
      return {};
    }
    return std::unexpected(invalid_type(unexpected::map(), "unit"));
  }
  // Containers are refused without reading their contents; only a scalar is buffered below, so
  // that the error can describe it.
  if (*kind == Kind::Array || *kind == Kind::Object) {
    const std::string found = *kind == Kind::Array ? unexpected::sequence() : unexpected::map();
    return std::unexpected(at(src, invalid_type(found, "unit")));
  }
  auto value = src.buffer();
  if (!value) {
    return std::unexpected(value.error());
  }
  return std::unexpected(at(src, invalid_type(value->describe(), "unit")));
}

namespace {

// nlohmann::json keeps object members in a map ordered by key, so rebuilding the tree in that type
// sorts it. The recursion reaches objects inside arrays and other objects:
// {"b":{"d":1,"c":2},"a":0} becomes {"a":0,"b":{"c":2,"d":1}}.
nlohmann::json sorted(const Json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      out[it.key()] = sorted(it.value());
    }
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) {
      out.push_back(sorted(item));
    }
    return out;
  }
  // A scalar crosses between the two tree types by way of its text. Invalid UTF-8 must be replaced
  // here, because parse would throw on it.
  return nlohmann::json::parse(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string dump_sorted(const Json& value) {
  return sorted(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_sorted_pretty(const Json& value) {
  return sorted(value).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quorvane::json
