/*
 * Turns a sequence of calls into compact JSON text in one buffer, `out_`. Each value first passes
 * before_value, which consults the single flag `needs_comma_`: opening a container or writing a
 * key clears it, and a finished value or container leaves it set, so no stack of open containers
 * is kept. Nothing checks that containers are balanced or that object values follow a key; the
 * caller must keep that order. In a secret writer, make_room runs ahead of the appends so that the
 * string has no cause to reallocate by itself.
 */
#include "common/json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/json/plain_run.hpp"
#include "common/json/utf8.hpp"

namespace quorvane::json {
namespace {

std::string_view escape_of(unsigned char c, std::array<char, 6>& scratch) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: {
      constexpr std::string_view kHex = "0123456789abcdef";
      scratch = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      return {scratch.data(), scratch.size()};
    }
  }
}

}  // namespace

Writer::~Writer() {
  if (secret_) {
    secure_wipe(out_.data(), out_.capacity());
  }
}

void Writer::make_room(std::size_t extra) {
  const std::size_t needed = out_.size() + extra;
  if (needed <= out_.capacity()) {
    return;
  }
  // A plain reserve on `out_` would free the old block with its text intact, so the old block is
  // wiped here before the swap leaves it to `bigger` to free. Doubling keeps one-byte appends
  // cheap: a full buffer of 100 asks for 200, not 101.
  std::string bigger;
  bigger.reserve(std::max(needed, out_.capacity() * 2));
  bigger.append(out_);
  secure_wipe(out_.data(), out_.capacity());
  out_.swap(bigger);
}

void Writer::append(std::string_view text) {
  if (secret_) {
    make_room(text.size());
  }
  out_.append(text);
}

void Writer::append(char c) {
  if (secret_) {
    make_room(1);
  }
  out_.push_back(c);
}

void Writer::before_value() {
  if (needs_comma_) {
    append(',');
  }
  needs_comma_ = true;
}

void Writer::null() {
  before_value();
  append("null");
}

void Writer::boolean(bool value) {
  before_value();
  append(value ? std::string_view("true") : std::string_view("false"));
}

void Writer::signed_integer(std::int64_t value) {
  before_value();
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  append(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
}

void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  append(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
}

void Writer::floating(double value) {
  before_value();
  if (!std::isfinite(value)) {
    append("null");
    return;
  }
  // The same shortest form the tree's text uses, so both agree byte for byte.
  std::array<char, 64> digits{};
  const char* end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), value);
  append(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
}

void Writer::string(std::string_view text) {
  before_value();
  escaped(text);
}

void Writer::base64(std::span<const std::uint8_t> bytes, base64::Alphabet alphabet) {
  before_value();
  const std::size_t length = base64::encoded_length(bytes.size(), alphabet);
  // Room for the text and both quotes is taken at once, so neither the resize nor the closing
  // quote moves the buffer.
  make_room(length + 2);
  out_.push_back('"');
  const std::size_t at = out_.size();
  out_.resize(at + length);
  base64::encode_to(bytes, alphabet, out_.data() + at);
  out_.push_back('"');
}

void Writer::byte_array(std::span<const std::uint8_t> bytes) {
  before_value();
  constexpr std::size_t kLongestElement = 4;  // "255,"
  make_room(bytes.size() * kLongestElement + 2);
  const std::size_t at = out_.size();
  // Sized for the longest case and cut back at the end: {7, 255} is given 10 bytes but writes
  // `[7,255]`, which is 7.
  out_.resize(at + bytes.size() * kLongestElement + 2);
  char* next = out_.data() + at;
  *next++ = '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) {
      *next++ = ',';
    }
    const unsigned value = bytes[i];
    if (value >= 100) {
      *next++ = static_cast<char>('0' + value / 100);
    }
    // Tests the whole value, so a middle zero is kept: 105 writes 1, then 105 / 10 % 10 = 0, then
    // 5.
    if (value >= 10) {
      *next++ = static_cast<char>('0' + value / 10 % 10);
    }
    *next++ = static_cast<char>('0' + value % 10);
  }
  *next++ = ']';
  out_.resize(static_cast<std::size_t>(next - out_.data()));
}

void Writer::escaped(std::string_view text) {
  if (!valid_utf8(text)) {
    // Rare: the tree's serializer decides where each U+FFFD goes.
    nlohmann::ordered_json tree(std::string{text});
    std::string quoted = tree.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    append(quoted);
    secure_wipe(quoted.data(), quoted.capacity());
    // The tree holds its own copy of the text, so that is wiped as well as the quoted result.
    auto& held = tree.get_ref<std::string&>();
    secure_wipe(held.data(), held.capacity());
    return;
  }
  if (secret_) {
    make_room(text.size() + 2);
  }
  out_.push_back('"');
  std::array<char, 6> scratch{};
  // Each round copies a plain run and escapes the one character that stopped it. For `a"b` the run
  // is 1, the quote is escaped, two characters are dropped, and `b` then runs to the end. Empty
  // text stops in the first round.
  while (true) {
    const std::size_t run = plain_run_length(text);
    append(text.substr(0, run));
    if (run == text.size()) {
      break;
    }
    append(escape_of(static_cast<unsigned char>(text[run]), scratch));
    text.remove_prefix(run + 1);
  }
  append('"');
}

void Writer::begin_object() {
  before_value();
  append('{');
  needs_comma_ = false;
}

void Writer::key(std::string_view name) {
  if (needs_comma_) {
    append(',');
  }
  escaped(name);
  append(':');
  needs_comma_ = false;
}

void Writer::end_object() {
  append('}');
  // Needed after an empty object, whose opening cleared the flag with no member to set it again; a
  // null after it in an array must give `{},null`.
  needs_comma_ = true;
}

void Writer::begin_array() {
  before_value();
  append('[');
  needs_comma_ = false;
}

void Writer::end_array() {
  append(']');
  needs_comma_ = true;
}

std::string Writer::take() {
  std::string text = std::move(out_);
  out_.clear();
  return text;
}

SecretChars Writer::take_secret() {
  SecretChars text(out_.begin(), out_.end());
  // Clearing a string leaves its characters in memory, so the whole capacity is wiped first, once
  // the copy has been made.
  secure_wipe(out_.data(), out_.capacity());
  out_.clear();
  return text;
}

}  // namespace quorvane::json
