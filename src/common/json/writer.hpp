#pragma once
// Compact JSON text written straight into one growing buffer: no white space,
// members in the order written, strings escaped the way the rest of the
// system's JSON is (invalid UTF-8 replaced by U+FFFD).
//
// The writer places commas itself: a value follows a key or an array's
// previous element, a key follows the previous member.

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.hpp"
#include "common/secret.hpp"

namespace quorvane::json {

using SecretChars = std::vector<char, ZeroingAllocator<char>>;

class Writer {
 public:
  // Text that holds key material: the buffer is wiped whenever it grows and
  // when the writer goes.
  enum class Secrecy { Plain, Secret };

  explicit Writer(Secrecy secrecy = Secrecy::Plain) : secret_(secrecy == Secrecy::Secret) {}
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void null();
  void boolean(bool value);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  void integer(T value) {
    if constexpr (std::is_signed_v<T>) {
      signed_integer(static_cast<std::int64_t>(value));
    } else {
      unsigned_integer(static_cast<std::uint64_t>(value));
    }
  }
  // Shortest round-trip form; NaN and infinities are written as null.
  void floating(double value);
  void string(std::string_view text);
  // The Base64 of `bytes` as a string value.
  void base64(std::span<const std::uint8_t> bytes, base64::Alphabet alphabet);
  // `bytes` as an array of numbers, the same text as writing each element.
  void byte_array(std::span<const std::uint8_t> bytes);

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  std::string take();
  SecretChars take_secret();

 private:
  void signed_integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void before_value();
  void escaped(std::string_view text);
  void append(std::string_view text);
  void append(char c);
  // Room for `extra` more bytes without a reallocation that leaves an
  // unwiped copy behind.
  void make_room(std::size_t extra);

  std::string out_;
  bool secret_;
  bool needs_comma_ = false;
};

}  // namespace quorvane::json
