/*
 * Holds the writer to the text that the JSON tree's own serializer gives for the same values,
 * compared as whole strings. Most cases build both sides in step, so an element added to one must
 * be added to the other in the same order. Comma placement is checked against a literal instead,
 * and secret output against the plain output of the same struct.
 */
#include "common/json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "common/json/secret_json.hpp"

namespace quorvane::json {
namespace {

// No indent, no forced ASCII, and U+FFFD for bad bytes: the same dump settings the writer falls
// back on for invalid text.
std::string tree_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string written_string(std::string_view text) {
  Writer out;
  out.string(text);
  return out.take();
}

// Texts around every escape, with runs longer than one scanning step on
// either side, and invalid UTF-8 of each kind the tree replaces.
TEST(JsonWriter, StringsMatchTheTreeByteForByte) {
  const std::string run(37, 'r');
  std::vector<std::string> texts = {"", "plain", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\x7f", "a/b"};
  for (int c = 0; c < 0x20; ++c) {
    texts.push_back(run + static_cast<char>(c) + run);
  }
  texts.push_back(run + "\"" + run + "\\" + run);
  for (const std::string bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80\x80"}) {
    texts.push_back(bad);
    // The run in front makes valid_utf8 pass 32 bytes in blocks and then step five single bytes to
    // reach the bad one. The newline checks that ordinary escapes still come out right when the
    // text takes the invalid route.
    texts.push_back(run + bad + "\n" + run);
  }
  for (const auto& text : texts) {
    EXPECT_EQ(written_string(text), tree_text(Json(text))) << text;
  }
}

TEST(JsonWriter, NumbersMatchTheTree) {
  Writer out;
  out.begin_array();
  Json tree = Json::array();
  for (const double value : {0.0, -0.0, 1.0, 0.1, 1e15, 1e16, 1e-5, 1.5e-7, 1e300, -2.25, 123456.789,
                             std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()}) {
    out.floating(value);
    tree.push_back(value);
  }
  // NaN has no JSON number, so both sides must write null here.
  out.floating(std::nan(""));
  tree.push_back(std::nan(""));
  out.integer(std::numeric_limits<std::int64_t>::min());
  tree.push_back(std::numeric_limits<std::int64_t>::min());
  // Does not fit a signed 64-bit integer, so it comes out right only through the unsigned path.
  out.integer(std::numeric_limits<std::uint64_t>::max());
  tree.push_back(std::numeric_limits<std::uint64_t>::max());
  out.integer(std::uint8_t{255});
  tree.push_back(std::uint8_t{255});
  out.end_array();
  EXPECT_EQ(out.take(), tree_text(tree));
}

// Byte arrays take a quick path of their own; the text must be the same,
// empty or full, alone or between other values.
TEST(JsonWriter, ByteArraysMatchTheTree) {
  // Every byte from 0 to 255 covers one, two and three digits, including inner zeros such as 105.
  std::vector<std::uint8_t> every_value(256);
  for (std::size_t i = 0; i < every_value.size(); ++i) {
    every_value[i] = static_cast<std::uint8_t>(i);
  }
  for (const std::vector<std::uint8_t>& bytes : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0}, every_value}) {
    Writer out;
    out.begin_array();
    out.integer(1);
    out.byte_array(bytes);
    // A second array straight after the first shows that the quick path both asks for a comma
    // before itself and leaves one due after it.
    out.byte_array(bytes);
    out.null();
    out.end_array();
    EXPECT_EQ(out.take(), tree_text(Json::array({1, Json(bytes), Json(bytes), nullptr})));
  }
}

TEST(JsonWriter, PlacesCommasInNestedContainers) {
  Writer out;
  out.begin_object();
  out.key("a");
  out.begin_array();
  // Empty containers come first because nothing inside them sets the comma flag; closing them
  // must.
  out.begin_object();
  out.end_object();
  out.begin_array();
  out.end_array();
  out.null();
  out.boolean(false);
  out.end_array();
  out.key("k\"ey");
  // Four bytes leave one over after a group of three, so the text is six characters, AQIDBA, where
  // a padded alphabet would add two equals signs.
  const std::vector<std::uint8_t> bytes{1, 2, 3, 4};
  out.base64(bytes, base64::Alphabet::UrlSafeNoPad);
  out.key("t");
  out.boolean(true);
  out.end_object();
  EXPECT_EQ(out.take(), R"({"a":[{},[],null,false],"k\"ey":"AQIDBA","t":true})");
}

struct Secretive {
  std::string secret;
  std::vector<std::uint8_t> blob;
  static constexpr std::string_view json_name = "Secretive";
  static constexpr auto json_fields() {
    return std::tuple{field("secret", &Secretive::secret), field("blob", &Secretive::blob)};
  }
};

// The secret writer grows in steps of its own; its text must not differ.
TEST(JsonWriter, SecretTextEqualsThePlainText) {
  // Long enough to make the buffer grow repeatedly, with a quote and a control character after the
  // long run so that escapes are written late in the text.
  const Secretive value{std::string(5000, 's') + "\"\x01", std::vector<std::uint8_t>(300, 7)};
  const SecretChars secret = to_compact_secret(value);
  EXPECT_EQ(std::string(secret.begin(), secret.end()), to_compact(value));
  EXPECT_EQ(to_value(value), Json::parse(to_compact(value)));
}

}  // namespace
}  // namespace quorvane::json
