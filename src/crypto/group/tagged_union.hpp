#pragma once
// JSON of an internally tagged union whose alternatives are declared-field
// records: one object with the tag member first, then the record's members.
// Reading takes the tag anywhere in the object (a repeated tag is refused),
// holds the other members back and reads the chosen record from them; the
// array form takes the tag as its first element.
//
// A union type U declares:
//   using Alternatives = std::variant<A, B, ...>;  Alternatives value;
//   static constexpr std::string_view json_tag;        // e.g. "type"
//   static constexpr std::string_view json_expected;   // for a non-object value
//   static constexpr std::array<std::string_view, N> json_tags;  // in variant order
// An alternative may declare `json_length_expectation`, the text of a short
// array form's error when it differs from the usual one.

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>
#include <variant>

#include "common/json/codec.hpp"
#include "common/json/content_source.hpp"

namespace quorvane::crypto::group {

template <class U>
concept TaggedUnion = requires(const U& u) {
  typename U::Alternatives;
  { u.value } -> std::convertible_to<const typename U::Alternatives&>;
  { U::json_tag } -> std::convertible_to<std::string_view>;
  { U::json_expected } -> std::convertible_to<std::string_view>;
  U::json_tags;
};

namespace detail {

// Reads alternative R; a short array form gets R's own length text when it declares one.
template <class R>
json::ReadResult<R> read_alternative(json::Source& src) {
  if constexpr (requires { R::json_length_expectation; }) {
    auto kind = src.peek();
    if (!kind) {
      return std::unexpected(kind.error());
    }
    if (*kind == json::Kind::Array) {
      auto content = src.buffer();
      if (!content) {
        return std::unexpected(content.error());
      }
      const json::WipedOnExit wipe_content(*content);
      const auto& items = std::get<json::ContentArray>(content->value);
      if (items.size() < json::Codec<R>::field_count) {
        return std::unexpected(json::invalid_length(items.size(), R::json_length_expectation));
      }
      json::ContentSource inner(*content, src.origin());
      return json::Codec<R>::read(inner);
    }
  }
  return json::Codec<R>::read(src);
}

template <class U, std::size_t... I>
json::ReadResult<U> read_alternative_at(std::size_t index, json::Source& src, std::index_sequence<I...>) {
  using Reader = json::ReadResult<U> (*)(json::Source&);
  static constexpr std::array<Reader, sizeof...(I)> readers{+[](json::Source& s) -> json::ReadResult<U> {
    using R = std::variant_alternative_t<I, typename U::Alternatives>;
    auto record = read_alternative<R>(s);
    if (!record) {
      return std::unexpected(record.error());
    }
    return U{typename U::Alternatives{std::in_place_index<I>, std::move(*record)}};
  }...};
  return readers[index](src);
}

}  // namespace detail

template <TaggedUnion U>
struct TaggedUnionCodec {
  static constexpr std::size_t alternative_count = std::variant_size_v<typename U::Alternatives>;
  static_assert(U::json_tags.size() == alternative_count);

  static std::string expected() { return std::string(U::json_expected); }

  static json::ReadResult<U> read(json::Source& src) {
    return json::read_tagged<U>(src, U::json_tag, U::json_expected, U::json_tags,
                                [](std::size_t index, json::Source& inner) {
                                  return detail::read_alternative_at<U>(
                                      index, inner, std::make_index_sequence<alternative_count>{});
                                });
  }

  static void write(json::Writer& out, const U& union_value) {
    out.begin_object();
    out.key(U::json_tag);
    out.string(U::json_tags[union_value.value.index()]);
    std::visit(
        [&](const auto& record) { json::Codec<std::decay_t<decltype(record)>>::write_members(out, record); },
        union_value.value);
    out.end_object();
  }
};

}  // namespace quorvane::crypto::group
