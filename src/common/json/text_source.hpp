#pragma once
// Streaming reader over JSON text. Errors carry the line and byte column at
// which reading stopped.

#include <string_view>

#include "common/json/source.hpp"

namespace quorvane::json {

class TextSource final : public Source {
 public:
  // Nesting deeper than this many arrays and objects is refused.
  static constexpr int kMaxDepth = 128;

  // `text` must outlive the source.
  explicit TextSource(std::string_view text) : text_(text) {}

  Origin origin() const override { return Origin::Text; }
  ReadResult<Kind> peek() override;
  ReadResult<std::string> read_string(std::string_view expected) override;
  ReadResult<bool> read_bool(std::string_view expected) override;
  ReadResult<Number> read_number(std::string_view expected) override;
  ReadResult<bool> take_null() override;
  ReadResult<void> begin_object(std::string_view expected) override;
  ReadResult<std::optional<std::string>> next_key() override;
  ReadResult<void> begin_array(std::string_view expected) override;
  ReadResult<bool> has_next() override;
  ReadResult<void> end_array(std::size_t elements_read) override;
  std::optional<std::size_t> take_byte_array(std::span<std::uint8_t> out, std::size_t at_least) override;
  ReadResult<void> skip() override;
  ReadResult<Content> buffer() override;
  std::optional<Position> position() const override { return position_of(index_); }

  // Refuses anything but white space after the value.
  ReadResult<void> finish();

 private:
  enum class Container : std::uint8_t { ObjectFirst, Object, ArrayFirst, Array };

  Position position_of(std::size_t index) const;
  ReadError error_here(std::string message) const;
  ReadError error_at_peek(std::string message) const;
  bool at_end() const { return index_ >= text_.size(); }
  char current() const { return text_[index_]; }
  void skip_whitespace();
  ReadResult<void> expect_value_start();
  ReadResult<void> enter();
  void leave() { ++remaining_depth_; }

  // Where the run of string characters that need no attention, starting at
  // `from`, ends.
  std::size_t plain_run_end(std::size_t from) const;
  ReadResult<std::string> parse_string_body();
  ReadResult<Number> parse_number();
  // One byte value in plain digits at the current character; none when it is not one.
  std::optional<std::uint8_t> parse_plain_byte();
  ReadResult<void> parse_literal(std::string_view rest);
  ReadResult<std::string> describe_and_consume_scalar();
  ReadResult<Content> parse_value();

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = kMaxDepth;
  bool pending_colon_ = false;
  bool first_member_ = false;
  bool first_element_ = false;
};

}  // namespace quorvane::json
