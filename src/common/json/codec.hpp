/*
 * Maps C++ types to JSON through Codec specializations that share one shape: `expected` gives the
 * words for errors, `read` takes a Source and `write` a Writer. Containers and records call the
 * codecs of their parts on the same Source, so nesting is plain recursion and the order of calls
 * must follow the order of the input. Failures are returned as ReadResult values, passing through
 * `at` where a position may have to be added. Tagged records are the exception to reading straight
 * through: their members are buffered and read again from a second source.
 */
#pragma once
// Declared-field JSON records. A record declares its fields once, in order:
//
//   struct Example {
//     std::string id;
//     std::optional<std::uint32_t> opk_id;
//     static constexpr std::string_view json_name = "Example";
//     static constexpr auto json_fields() {
//       return std::tuple{json::field("id", &Example::id),
//                         json::field("opk_id", &Example::opk_id, json::omit_absent)};
//     }
//   };
//
// and gets a strict reader (members in any order, unknown members skipped,
// repeated or missing members refused, the array of values in declaration
// order accepted in place of the object) and a writer in declaration order.
// Enumerations declare `json_enum_names(E)` (found by argument lookup) and
// travel as their names.

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json/content_source.hpp"
#include "common/json/read_error.hpp"
#include "common/json/source.hpp"
#include "common/json/text_source.hpp"
#include "common/json/writer.hpp"
#include "common/secret.hpp"

namespace quorvane::json {

using Json = nlohmann::ordered_json;

// Left undefined, so reading or writing a type without a specialization fails to compile.
template <class T>
struct Codec;

// ---- field declarations ----

enum class Presence {
  Required,   // must be present
  // A missing member is treated like a defaulted one in the object form, where both keep what
  // `R{}` gave them. They differ in the array form, where leaving out an Optional element is an
  // error.
  Optional,   // std::optional member: may be missing or null
  Defaulted,  // may be missing (also from the end of the array form): keeps its default
};

// The options are empty types that `field` finds by type, so they can be given in any order.
struct omit_absent_t {};
inline constexpr omit_absent_t omit_absent{};  // writer leaves the member out when absent
struct defaulted_t {};
inline constexpr defaulted_t defaulted{};  // missing member keeps the record's default
template <class C>
struct via_t {};
template <class C>
inline constexpr via_t<C> via{};  // read and write the member with codec C

// The codec is part of the type while the name and flags are constant data, so one generic lambda
// over the fields gets the right codec for each at compile time.
template <class R, class M, class C>
struct FieldSpec {
  using record_type = R;
  using member_type = M;
  using codec = C;
  std::string_view name;
  M R::*member;
  Presence presence;
  // Has an effect only on std::optional members; the writer doesn't look at it for other types.
  bool omit_when_absent;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Declared ahead of its definition because via_codec below has to name it.
template <class Inner, class C>
struct OptionalCodec;

namespace detail {
// Walks the options from left to right until it meets a `via_t`, whose codec it takes; other tags
// are dropped one by one. An empty list ends here, at the member type's own codec. For
// `omit_absent, via<X>` the walk drops the first and ends at X.
template <class M, class... Opts>
struct codec_for {
  using type = Codec<M>;
};
template <class M, class C>
struct via_codec {
  using type = C;
};
// On an optional member the chosen codec applies to the inner value and null is handled around it,
// so C never has to deal with null.
template <class Inner, class C>
struct via_codec<std::optional<Inner>, C> {
  using type = OptionalCodec<Inner, C>;
};
// More specialized than the overload of the template below, so it is picked whenever a `via_t`
// stands first; options after it are not looked at.
template <class M, class C, class... Rest>
struct codec_for<M, via_t<C>, Rest...> : via_codec<M, C> {};
template <class M, class First, class... Rest>
struct codec_for<M, First, Rest...> : codec_for<M, Rest...> {};
}  // namespace detail

template <class R, class M, class... Opts>
constexpr auto field(std::string_view name, M R::*member, Opts... /*options*/) {
  constexpr bool is_defaulted = (std::is_same_v<Opts, defaulted_t> || ...);
  constexpr bool omit = (std::is_same_v<Opts, omit_absent_t> || ...);
  // `defaulted` outranks the optional type, so a std::optional member marked with it may also be
  // left off the end of the array form.
  constexpr Presence presence =
      is_defaulted ? Presence::Defaulted : (is_optional<M>::value ? Presence::Optional : Presence::Required);
  using C = typename detail::codec_for<M, Opts...>::type;
  return FieldSpec<R, M, C>{name, member, presence, omit};
}

template <class T>
concept JsonRecord = requires {
  T::json_fields();
  { T::json_name } -> std::convertible_to<std::string_view>;
};

template <class E>
concept JsonEnum = std::is_enum_v<E> && requires(E e) { json_enum_names(e); };

// ---- shared helpers ----

// Adds the source's position to an error that has none yet.
inline ReadError at(const Source& src, ReadError error) { return src.fail(std::move(error)); }

// Reads a variant name: a string from text; from a buffered value also a
// variant index.
ReadResult<std::size_t> read_variant_identifier(Source& src, std::span<const std::string_view> names);

// Reads a value that must be `null` (a unit variant's body).
ReadResult<void> read_unit(Source& src);

// ---- scalars ----

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static ReadResult<bool> read(Source& src) { return src.read_bool(expected()); }
  static void write(Writer& out, bool value) { out.boolean(value); }
};

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static ReadResult<std::string> read(Source& src) { return src.read_string(expected()); }
  static void write(Writer& out, const std::string& value) { out.string(value); }
};

namespace detail {
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}
}  // namespace detail

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  static std::string expected() { return std::string(detail::integer_name<T>()); }
  // Takes the number in whichever of three forms the source gives it: unsigned, signed or
  // floating. For std::uint8_t an unsigned 255 passes and 256 is refused, and a number held as
  // signed is refused whatever its size. This relies on read_number using the signed form for
  // negative numbers only.
  static ReadResult<T> read(Source& src) {
    auto number = src.read_number(expected());
    if (!number) {
      return std::unexpected(number.error());
    }
    if (const auto* u = std::get_if<std::uint64_t>(&*number)) {
      // The maximum of T is never negative, so widening it to std::uint64_t is exact and the
      // comparison stays unsigned.
      if (*u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(at(src, invalid_value(unexpected::unsigned_integer(*u), expected())));
      }
      return static_cast<T>(*u);
    }
    if (const auto* i = std::get_if<std::int64_t>(&*number)) {
      if constexpr (std::is_unsigned_v<T>) {
        return std::unexpected(at(src, invalid_value(unexpected::signed_integer(*i), expected())));
      } else {
        // Only the lower bound is tested, again because positive numbers are expected in the
        // unsigned form.
        if (*i < std::numeric_limits<T>::min()) {
          return std::unexpected(at(src, invalid_value(unexpected::signed_integer(*i), expected())));
        }
        return static_cast<T>(*i);
      }
    }
    // A double is refused even when it holds a whole number.
    return std::unexpected(at(src, invalid_type(unexpected::floating(std::get<double>(*number)), expected())));
  }
  static void write(Writer& out, T value) { out.integer(value); }
};

template <>
struct Codec<double> {
  static std::string expected() { return "f64"; }
  static ReadResult<double> read(Source& src) {
    auto number = src.read_number(expected());
    if (!number) {
      return std::unexpected(number.error());
    }
    // Integers are accepted as well; beyond 2^53 the conversion may round them.
    return std::visit([](auto v) { return static_cast<double>(v); }, *number);
  }
  static void write(Writer& out, double value) { out.floating(value); }
};

// ---- containers ----

template <class Inner, class C = Codec<Inner>>
struct OptionalCodec {
  static std::string expected() { return C::expected(); }
  static ReadResult<std::optional<Inner>> read(Source& src) {
    // C reads from the same source next, so take_null has to leave a value that isn't null unread.
    auto is_null = src.take_null();
    if (!is_null) {
      return std::unexpected(is_null.error());
    }
    if (*is_null) {
      return std::optional<Inner>{};
    }
    auto value = C::read(src);
    if (!value) {
      return std::unexpected(value.error());
    }
    return std::optional<Inner>{std::move(*value)};
  }
  static void write(Writer& out, const std::optional<Inner>& value) {
    if (value) {
      C::write(out, *value);
    } else {
      out.null();
    }
  }
};

template <class T>
struct Codec<std::optional<T>> : OptionalCodec<T> {};

template <class T, class Alloc, class C = Codec<T>>
struct SequenceCodec {
  using Vec = std::vector<T, Alloc>;
  // Plain byte values take the sources' and the writer's quick paths.
  static constexpr bool kPlainBytes = std::is_same_v<T, std::uint8_t> && std::is_same_v<C, Codec<std::uint8_t>>;
  static std::string expected() { return "a sequence"; }
  static ReadResult<Vec> read(Source& src) {
    if constexpr (kPlainBytes) {
      std::array<std::uint8_t, 256> buffer;
      // The quick path collects into a buffer of 256 bytes. When it gives no count, the general
      // loop below reads the array from its beginning, so a failed attempt must not have consumed
      // anything.
      const auto count = src.take_byte_array(buffer, 0);
      if (count) {
        Vec out(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*count));
        secure_wipe(buffer.data(), *count);  // the bytes may be a key
        return out;
      }
    }
    if (auto ok = src.begin_array(expected()); !ok) {
      return std::unexpected(ok.error());
    }
    Vec out;
    while (true) {
      // The result has two layers: the outer one is a read failure, the inner one says whether
      // another element follows.
      auto more = src.has_next();
      if (!more) {
        return std::unexpected(more.error());
      }
      if (!*more) {
        break;
      }
      auto item = C::read(src);
      if (!item) {
        return std::unexpected(at(src, item.error()));
      }
      out.push_back(std::move(*item));
    }
    // The closing call is given the number of elements actually read.
    if (auto ok = src.end_array(out.size()); !ok) {
      return std::unexpected(ok.error());
    }
    return out;
  }
  static void write(Writer& out, const Vec& values) {
    if constexpr (kPlainBytes) {
      out.byte_array(values);
      return;
    }
    out.begin_array();
    for (const auto& v : values) {
      C::write(out, v);
    }
    out.end_array();
  }
};

template <class T, class Alloc>
struct Codec<std::vector<T, Alloc>> : SequenceCodec<T, Alloc> {};

// Fixed-length arrays (keys): a JSON array of exactly N values.
template <class T, std::size_t N>
struct FixedArrayCodec {
  static std::string expected() { return fmt::format("an array of length {}", N); }
  static ReadResult<std::array<T, N>> read(Source& src) {
    std::array<T, N> out{};
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      // Fills `out` in place. If the attempt fails, the loop below assigns every element before it
      // can succeed, so leftovers of a partial fill are never returned.
      if (src.take_byte_array(out, N)) {
        return out;
      }
    }
    if (auto ok = src.begin_array(expected()); !ok) {
      return std::unexpected(ok.error());
    }
    for (std::size_t i = 0; i < N; ++i) {
      auto more = src.has_next();
      if (!more) {
        return std::unexpected(more.error());
      }
      // The array ended early. The result of closing it is dropped because the length error is the
      // one to report: with N = 32 and 31 values, `i` is 31 here.
      if (!*more) {
        (void)src.end_array(i);
        return std::unexpected(at(src, invalid_length(i, expected())));
      }
      auto item = Codec<T>::read(src);
      if (!item) {
        return std::unexpected(at(src, item.error()));
      }
      out[i] = *item;
    }
    // The loop reads no more than N values, so refusing a longer array is left to this call.
    if (auto ok = src.end_array(N); !ok) {
      return std::unexpected(ok.error());
    }
    return out;
  }
  static void write(Writer& out, const std::array<T, N>& values) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      out.byte_array(values);
      return;
    }
    out.begin_array();
    for (const auto& v : values) {
      Codec<T>::write(out, v);
    }
    out.end_array();
  }
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> : FixedArrayCodec<T, N> {};

template <std::size_t N>
struct Codec<SecretBytes<N>> {
  static std::string expected() { return FixedArrayCodec<std::uint8_t, N>::expected(); }
  static ReadResult<SecretBytes<N>> read(Source& src) {
    auto bytes = FixedArrayCodec<std::uint8_t, N>::read(src);
    if (!bytes) {
      return std::unexpected(bytes.error());
    }
    SecretBytes<N> out(*bytes);
    // Must follow the construction of `out`, which takes its bytes from this array; without the
    // wipe the plain copy of the key would stay behind in memory.
    secure_wipe(bytes->data(), N);
    return out;
  }
  static void write(Writer& out, const SecretBytes<N>& value) {
    FixedArrayCodec<std::uint8_t, N>::write(out, value.array());
  }
};

// ---- enumerations ----

template <JsonEnum E>
struct Codec<E> {
  // The names are indexed by the enumerator's numeric value, and a matched index is cast straight
  // back to E. Enumerators must therefore run from 0 without gaps in the order of the names.
  // `write` and `name_of` index without a bounds check, so they need a declared enumerator.
  static constexpr auto names = json_enum_names(E{});
  static std::string expected() { return "variant identifier"; }
  static ReadResult<E> read(Source& src) {
    auto kind = src.peek();
    if (!kind) {
      return std::unexpected(kind.error());
    }
    if (*kind == Kind::Object) {
      // The one-member object form {"name": null}.
      const bool text = src.origin() == Origin::Text;
      if (auto ok = src.begin_object("map with a single key"); !ok) {
        return std::unexpected(ok.error());
      }
      auto key = src.next_key();
      if (!key) {
        return std::unexpected(key.error());
      }
      // An empty object has no name to match. It ends in the same error as an object with a second
      // member, worded according to the source.
      if (!*key) {
        return std::unexpected(at(src, text ? custom_error("expected value")
                                            : invalid_value(unexpected::map(), "map with a single key")));
      }
      auto index = match(src, **key);
      if (!index) {
        return std::unexpected(index.error());
      }
      if (auto ok = read_unit(src); !ok) {
        return std::unexpected(ok.error());
      }
      // The one value has been consumed by read_unit, so the object has to end here; another key
      // makes it more than a single-name form.
      auto end = src.next_key();
      if (!end) {
        return std::unexpected(end.error());
      }
      if (*end) {
        return std::unexpected(at(src, text ? custom_error("expected value")
                                            : invalid_value(unexpected::map(), "map with a single key")));
      }
      return static_cast<E>(*index);
    }
    if (*kind != Kind::String) {
      // From text the error points at the value without reading it. A buffered value is taken out
      // instead, so the message can say what was found.
      if (src.origin() == Origin::Text) {
        return std::unexpected(ReadError{"expected value", next_byte_position(src)});
      }
      auto found = src.buffer();
      if (!found) {
        return std::unexpected(found.error());
      }
      return std::unexpected(invalid_type(found->describe(), "string or map"));
    }
    auto name = src.read_string(expected());
    if (!name) {
      return std::unexpected(name.error());
    }
    auto index = match(src, *name);
    if (!index) {
      return std::unexpected(index.error());
    }
    return static_cast<E>(*index);
  }
  static void write(Writer& out, E value) { out.string(names[static_cast<std::size_t>(value)]); }
  static std::string_view name_of(E value) { return names[static_cast<std::size_t>(value)]; }

 private:
  static ReadResult<std::size_t> match(const Source& src, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        return i;
      }
    }
    return std::unexpected(at(src, unknown_variant(name, one_of(names))));
  }
  // Steps one column past the source's position and never to a new line, so it fits only where the
  // next byte is on the same line. A source without positions stays without one.
  static std::optional<Position> next_byte_position(const Source& src) {
    auto p = src.position();
    if (p) {
      ++p->column;
    }
    return p;
  }
};

// The name of an enumeration value, as written.
template <JsonEnum E>
std::string_view enum_name(E value) {
  return Codec<E>::name_of(value);
}

// ---- records ----

template <class R>
constexpr bool allows_array_form() {
  // A record opts out of the array form by declaring a constexpr static `json_array_form` that is
  // false; without the member the form is allowed.
  if constexpr (requires { R::json_array_form; }) {
    return R::json_array_form;
  } else {
    return true;
  }
}

template <JsonRecord R>
struct Codec<R> {
  static constexpr auto fields = R::json_fields();
  static constexpr std::size_t field_count = std::tuple_size_v<decltype(fields)>;

  static std::string expected() { return fmt::format("struct {}", R::json_name); }
  // A record with two fields gives "struct Example with 2 elements", and one with a single field
  // drops the final "s".
  static std::string expected_length() {
    return fmt::format("struct {} with {} element{}", R::json_name, field_count, field_count == 1 ? "" : "s");
  }

  static ReadResult<R> read(Source& src) {
    auto kind = src.peek();
    if (!kind) {
      return std::unexpected(kind.error());
    }
    // An array given to a record that refuses the form goes on to read_object, where begin_object
    // is asked for an object and reports the mismatch.
    if (*kind == Kind::Array && allows_array_form<R>()) {
      return read_array(src);
    }
    return read_object(src);
  }

  static void write(Writer& out, const R& value) {
    out.begin_object();
    write_members(out, value);
    out.end_object();
  }

  // The members alone, for writers that put members of their own around them.
  static void write_members(Writer& out, const R& value) {
    for_each_field([&](const auto& f) {
      using F = std::decay_t<decltype(f)>;
      const auto& member = value.*(f.member);
      // An absent optional without the omit flag is still written, as null. The compile-time test
      // keeps `!member` away from types that have no such operator.
      if constexpr (is_optional<typename F::member_type>::value) {
        if (f.omit_when_absent && !member) {
          return;
        }
      }
      out.key(f.name);
      F::codec::write(out, member);
    });
  }

 private:
  // Calls `fn` for the fields in declaration order, which the comma fold guarantees and the
  // callers' index counters depend on. The walk can't be stopped early, so callers set a flag and
  // let the remaining calls do nothing.
  template <class Fn>
  static void for_each_field(Fn&& fn) {
    std::apply([&](const auto&... f) { (fn(f), ...); }, fields);
  }

  template <class F>
  static ReadResult<void> read_member(Source& src, const F& f, R& out) {
    auto value = F::codec::read(src);
    if (!value) {
      return std::unexpected(at(src, value.error()));
    }
    // Assigned only after a successful read, so a failure leaves the member as it was.
    out.*(f.member) = std::move(*value);
    return {};
  }

  static ReadResult<R> read_object(Source& src) {
    if (auto ok = src.begin_object(expected()); !ok) {
      return std::unexpected(ok.error());
    }
    // Value-initialized, so the record's own member initializers supply whatever the input leaves
    // out.
    R out{};
    std::array<bool, field_count> seen{};
    while (true) {
      auto key = src.next_key();
      if (!key) {
        return std::unexpected(key.error());
      }
      // An empty inner optional marks the end of the object, as opposed to the read failure
      // handled above.
      if (!*key) {
        break;
      }
      ReadResult<void> status;
      bool matched = false;
      std::size_t index = 0;
      for_each_field([&](const auto& f) {
        // The first field with this name wins. The lambda still runs for the later ones, where
        // `matched` skips the comparison.
        if (!matched && f.name == **key) {
          matched = true;
          // A repeated member is refused before its value is read, so the first value is never
          // overwritten.
          if (seen[index]) {
            status = std::unexpected(at(src, duplicate_field(f.name)));
          } else {
            seen[index] = true;
            status = read_member(src, f, out);
          }
        }
        ++index;
      });
      // The value of an unknown member still has to be consumed, or the next call for a key would
      // meet that value instead.
      if (!matched) {
        status = src.skip();
      }
      if (!status) {
        return std::unexpected(status.error());
      }
    }
    // Missing members can be judged only once the object has ended, since they may come in any
    // order. With several missing, the first in declaration order is reported.
    std::optional<ReadError> missing;
    std::size_t index = 0;
    for_each_field([&](const auto& f) {
      if (!missing && !seen[index] && f.presence == Presence::Required) {
        missing = at(src, missing_field(f.name));
      }
      ++index;
    });
    if (missing) {
      return std::unexpected(*missing);
    }
    return out;
  }

  static ReadResult<R> read_array(Source& src) {
    if (auto ok = src.begin_array(expected()); !ok) {
      return std::unexpected(ok.error());
    }
    R out{};
    // A lambda can't return from the function around it, so the first error is parked here and the
    // remaining fields are passed over.
    std::optional<ReadError> failure;
    bool exhausted = false;
    std::size_t index = 0;
    for_each_field([&](const auto& f) {
      if (failure) {
        return;
      }
      // Once the end has been seen the source isn't asked again; the fields that remain are judged
      // by their presence alone.
      if (!exhausted) {
        auto more = src.has_next();
        if (!more) {
          failure = more.error();
          return;
        }
        exhausted = !*more;
      }
      if (exhausted) {
        // With three fields of which only the last is defaulted, two values are enough. A single
        // value fails at the second field, with length 1 in the error.
        if (f.presence != Presence::Defaulted) {
          (void)src.end_array(index);
          failure = at(src, invalid_length(index, expected_length()));
        }
      } else if (auto ok = read_member(src, f, out); !ok) {
        failure = ok.error();
      }
      ++index;
    });
    if (failure) {
      return std::unexpected(*failure);
    }
    // Passes the declared count even when defaulted fields were left off the end. Surplus elements
    // are left for this call to refuse, as the walk stops after the last field.
    if (auto ok = src.end_array(field_count); !ok) {
      return std::unexpected(ok.error());
    }
    return out;
  }
};

// ---- internally tagged records ----

// Reads an object whose member `tag` names the variant; the other members are
// buffered and handed, as an object, to `read_variant(index, Source&)`. The
// array form takes the tag as its first element. Errors inside the variant
// are reported at the end of the object.
template <class T, class ReadVariant>
ReadResult<T> read_tagged(Source& src, std::string_view tag, std::string_view expected,
                          std::span<const std::string_view> names, ReadVariant&& read_variant) {
  // The kind picks between two ways of filling `rest`: the array form leaves an array without the
  // tag, the object form an object without it. The variant's reader then sees its own fields
  // alone, in the form the input used.
  auto kind = src.peek();
  if (!kind) {
    return std::unexpected(kind.error());
  }
  std::optional<std::size_t> index;
  // The members read back later wait here; they may hold key material.
  Content rest;
  // Declared after `rest` and so destroyed before it, which lets it run on every return path while
  // the content still exists.
  const WipedOnExit wipe_rest(rest);
  if (*kind == Kind::Array) {
    (void)src.begin_array(expected);
    auto more = src.has_next();
    if (!more) {
      return std::unexpected(more.error());
    }
    // An empty array has no first element to be the tag, so it counts as a missing tag and not as
    // a wrong length.
    if (!*more) {
      (void)src.end_array(0);
      return std::unexpected(at(src, missing_field(tag)));
    }
    auto variant = read_variant_identifier(src, names);
    if (!variant) {
      return std::unexpected(at(src, variant.error()));
    }
    index = *variant;
    auto& items = rest.value.emplace<ContentArray>();
    while (true) {
      auto next = src.has_next();
      if (!next) {
        return std::unexpected(next.error());
      }
      if (!*next) {
        break;
      }
      auto item = src.buffer();
      if (!item) {
        return std::unexpected(item.error());
      }
      items.push_back(std::move(*item));
    }
    // The tag was consumed but not stored, hence the extra one: a tag and two values close as 3
    // elements.
    if (auto ok = src.end_array(items.size() + 1); !ok) {
      return std::unexpected(ok.error());
    }
  } else {
    if (auto ok = src.begin_object(expected); !ok) {
      return std::unexpected(ok.error());
    }
    auto& members = rest.value.emplace<ContentObject>();
    while (true) {
      auto key = src.next_key();
      if (!key) {
        return std::unexpected(key.error());
      }
      if (!*key) {
        break;
      }
      // The tag may stand anywhere in the object, so the members before it can't be read as their
      // final types yet. They are all buffered, and the variant is read after the loop.
      if (**key == tag) {
        // Checked before the second tag is read, so it is refused even when it repeats the same
        // name.
        if (index) {
          return std::unexpected(at(src, duplicate_field(tag)));
        }
        auto variant = read_variant_identifier(src, names);
        if (!variant) {
          return std::unexpected(at(src, variant.error()));
        }
        index = *variant;
        continue;
      }
      auto value = src.buffer();
      if (!value) {
        return std::unexpected(value.error());
      }
      // Members are kept in the order they came, repeats included, which leaves refusing a repeat
      // to the variant's reader.
      members.emplace_back(std::move(**key), std::move(*value));
    }
    if (!index) {
      return std::unexpected(at(src, missing_field(tag)));
    }
  }
  // Members that came from text are marked Buffered, no longer Text. Nested readers then accept
  // forms they refuse in text, such as a variant index or `{}` for a unit body.
  ContentSource inner(rest, src.origin() == Origin::Value ? Origin::Value : Origin::Buffered);
  ReadResult<T> result = read_variant(*index, static_cast<Source&>(inner));
  if (!result) {
    // The inner source reads from the buffer, so a position still missing from the error is filled
    // in from the outer one, which has passed the end of the value by now.
    return std::unexpected(at(src, result.error()));
  }
  return result;
}

// ---- entry points ----

// Reads exactly one value of type T from text (white space around it allowed).
template <class T, class C = Codec<T>>
ReadResult<T> from_text(std::string_view text) {
  TextSource src(text);
  auto value = C::read(src);
  if (!value) {
    return std::unexpected(at(src, value.error()));
  }
  // Runs after the value has been read and refuses anything but white space behind it; without it
  // `1 2` would be read as 1.
  if (auto ok = src.finish(); !ok) {
    return std::unexpected(ok.error());
  }
  return value;
}

// Reads T from an already-parsed value (no positions in errors).
template <class T, class C = Codec<T>>
ReadResult<T> from_value(const nlohmann::json& value) {
  const Content content = content_from(value);
  // The source reads from `content`, which is a named local so that it lives until the codec has
  // finished.
  ContentSource src(content, Origin::Value);
  return C::read(src);
}

template <class T, class C = Codec<T>>
ReadResult<T> from_value(const Json& value) {
  const Content content = content_from(value);
  ContentSource src(content, Origin::Value);
  return C::read(src);
}

// Compact text: no white space, members in declaration order, invalid UTF-8
// replaced by U+FFFD.
template <class T, class C = Codec<T>>
std::string to_compact(const T& value) {
  Writer out;
  C::write(out, value);
  return out.take();
}

// A tree of the value, for callers that hand trees on.
template <class T, class C = Codec<T>>
Json to_value(const T& value) {
  // Goes through the text, so the tree holds what a reader of the compact form would get. Json is
  // the ordered tree type, so members keep their declaration order.
  return Json::parse(to_compact<T, C>(value));
}

// A value's compact text, written once: callers that only pass the text on
// splice it in as it is instead of parsing it back into a tree.
class Compact {
 public:
  // `text` is one value exactly as `to_compact` writes it.
  explicit Compact(std::string text) : text_(std::move(text)) {}

  // A named object lends its text by reference. The overload below serves temporaries and moved
  // objects, handing the string over without a copy.
  const std::string& text() const& { return text_; }
  std::string text() && { return std::move(text_); }

 private:
  std::string text_;
};

template <class T, class C = Codec<T>>
Compact to_compact_value(const T& value) {
  return Compact(to_compact<T, C>(value));
}

// The same texts of a tree.
std::string dump_compact(const Json& value);
// Two-space indented text without a final line break.
std::string dump_pretty(const Json& value);
// Compact text with the members of every object in byte order of their keys.
std::string dump_sorted(const Json& value);
// Sorts like `dump_sorted` and indents like `dump_pretty`.
std::string dump_sorted_pretty(const Json& value);

template <class T, class C = Codec<T>>
std::string to_pretty(const T& value) {
  // Writes, parses and dumps again, so it costs more than `to_compact`.
  return dump_pretty(to_value<T, C>(value));
}

}  // namespace quorvane::json
