#pragma once
// A pull reader over one JSON value. Two kinds exist: one over text (with
// positions, streaming) and one over a value already held in memory (without
// positions). Record readers are written once against this interface.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/json/content.hpp"
#include "common/json/read_error.hpp"

namespace quorvane::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

// Where the value came from; a few messages differ between them.
enum class Origin {
  Text,       // streamed from JSON text
  Buffered,   // buffered from text first (tagged records)
  Value,      // an already-parsed value (command arguments)
};

using Number = std::variant<std::uint64_t, std::int64_t, double>;
std::string describe_number(const Number& number);

class Source {
 public:
  virtual ~Source() = default;
  Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  virtual Origin origin() const = 0;

  // Kind of the next value, without consuming it.
  virtual ReadResult<Kind> peek() = 0;

  // Scalars. Each consumes the value; a value of another kind is consumed
  // too (scalars) or left in place (arrays, objects) and reported as
  // "invalid type: {found}, expected {expected}".
  virtual ReadResult<std::string> read_string(std::string_view expected) = 0;
  virtual ReadResult<bool> read_bool(std::string_view expected) = 0;
  virtual ReadResult<Number> read_number(std::string_view expected) = 0;
  // Consumes a null and answers true; answers false and consumes nothing otherwise.
  virtual ReadResult<bool> take_null() = 0;

  // Objects: begin, then keys until none is left (the closing brace is then
  // consumed); the value of each key is read or skipped before the next key.
  virtual ReadResult<void> begin_object(std::string_view expected) = 0;
  virtual ReadResult<std::optional<std::string>> next_key() = 0;

  // Arrays: begin, then `has_next` before each element, then `end_array`
  // with the number of elements read, which refuses any element left over.
  virtual ReadResult<void> begin_array(std::string_view expected) = 0;
  virtual ReadResult<bool> has_next() = 0;
  virtual ReadResult<void> end_array(std::size_t elements_read) = 0;

  // A quick way through an array of byte values written plainly, such as
  // "[0, 17, 255]": reads it whole into `out` and answers how many values it
  // held. Answers none, having consumed nothing, for anything else (fewer
  // than `at_least` or more than `out` holds, a value out of range, a fault):
  // the element-wise reading then takes it and reports what is wrong where
  // it lies.
  virtual std::optional<std::size_t> take_byte_array(std::span<std::uint8_t> /*out*/, std::size_t /*at_least*/) {
    return std::nullopt;
  }

  // Reads the next value whole (syntax-checked) and drops it or returns it.
  virtual ReadResult<void> skip() = 0;
  virtual ReadResult<Content> buffer() = 0;

  // The current position (text sources only): where an error raised now is reported.
  virtual std::optional<Position> position() const = 0;

  // An error raised by a caller at the current position.
  ReadError fail(ReadError error) const {
    if (!error.position) {
      error.position = position();
    }
    return error;
  }
};

}  // namespace quorvane::json
