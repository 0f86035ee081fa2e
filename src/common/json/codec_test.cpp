/*
 * Pins down how records, numbers, strings, byte arrays and enumerations are read from JSON and
 * written back, down to exact error wording and position. Small record types list their members in
 * json_fields(), and the tests push text through from_text, or an already parsed value through
 * from_value, then compare the value or the error's text. Writing is checked by comparing whole
 * output strings. The tests share these types but no state, so they can run in any order.
 */
#include "common/json/codec.hpp"

#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include "common/json/byte_codecs.hpp"

namespace quorvane::json {
namespace {

// Mixes the member kinds under test: id and count must be present, note may be absent, and extra
// falls back to its initializer. Member order matters, because the writer test initializes this as
// an aggregate.
struct Sample {
  std::string id;
  std::uint32_t count = 0;
  std::optional<std::string> note;
  // This initializer is the value that remains when the input has no extra: `["a",2,"n"]` yields
  // 7.
  std::uint64_t extra = 7;

  static constexpr std::string_view json_name = "Sample";
  static constexpr auto json_fields() {
    // The order here is the order of the written members and of the elements in the array form, so
    // `["a",2,null,9]` fills id, count, note and extra in turn.
    return std::tuple{field("id", &Sample::id), field("count", &Sample::count),
                      field("note", &Sample::note, omit_absent), field("extra", &Sample::extra, defaulted)};
  }
};

struct Keyed {
  std::array<std::uint8_t, 32> key{};
  static constexpr std::string_view json_name = "Keyed";
  static constexpr auto json_fields() { return std::tuple{field("key", &Keyed::key)}; }
};

enum class Color { Red, DarkBlue };
// Names stand in enumerator order: Red is 0 and pairs with "red", DarkBlue is 1 and pairs with
// "dark_blue". The unnamed parameter only selects this overload by its type.
constexpr std::array<std::string_view, 2> json_enum_names(Color) { return {"red", "dark_blue"}; }

struct Painted {
  Color color = Color::Red;
  static constexpr std::string_view json_name = "Painted";
  static constexpr auto json_fields() { return std::tuple{field("color", &Painted::color)}; }
};

// Folds success and failure into one string so that a single table can hold both outcomes.
std::string error_of(const ReadResult<Sample>& r) { return r ? "ok" : r.error().to_string(); }

TEST(JsonReader, ReadsRecordsAndRefusesBadMembers) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Columns count from 1 and name the last character taken in, so empty text gives column 0. A
  // repeated `id` is reported at the closing quote of its second key, column 24. In array form
  // note has to be present, if only as null, which is why `["a",2]` is refused, while a fifth
  // element counts as trailing characters. A whole number outside u32, such as 4294967296 (2^32),
  // is an invalid value, but `1.0` is an invalid type.
  const Case cases[] = {
      {R"({"count":2,"id":"a","zzz":[1,{"q":null}]})", "ok"},
      {R"({"id":"a","count":2,"note":null})", "ok"},
      {R"(["a",2])", "invalid length 2, expected struct Sample with 4 elements at line 1 column 7"},
      {R"(["a",2,null,9])", "ok"},
      {R"({"id":"a"})", "missing field `count` at line 1 column 10"},
      {R"({"id":"a","count":1,"id":"b"})", "duplicate field `id` at line 1 column 24"},
      {R"({"id":"a","count":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 21"},
      {R"({"id":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"id":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"id":"a","count":"2"})", "invalid type: string \"2\", expected u32 at line 1 column 21"},
      {R"({"id":5,"count":2})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":"a","count":[2]})", "invalid type: sequence, expected u32 at line 1 column 18"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 4 elements at line 1 column 5"},
      {R"(["a",1,null,2,3])", "trailing characters at line 1 column 15"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"({"id":"a","count":2} x)", "trailing characters at line 1 column 22"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"id\":\"a\",\n\"count\":", "EOF while parsing a value at line 2 column 8"},
      {R"({"id":"a","count":2,})", "trailing comma at line 1 column 21"},
      {R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {R"({id:1})", "key must be a string at line 1 column 2"},
      {R"({"id":"a\x"})", "invalid escape at line 1 column 10"},
      {R"({"id":tru})", "expected ident at line 1 column 10"},
      {R"({"id":01})", "invalid number at line 1 column 8"},
  };
  for (const auto& c : cases) {
    // Streaming the input text names the failing row, and EXPECT lets the remaining rows still
    // run.
    EXPECT_EQ(error_of(from_text<Sample>(c.text)), c.expected) << c.text;
  }
}

TEST(JsonReader, ReadsNumbersAtTheirEdges) {
  struct Case {
    std::string text;
    std::string as_i32;
    std::string as_u32;
    std::string as_f64;
  };
  const auto describe = [](const auto& r) {
    if (!r) {
      return r.error().to_string();
    }
    // decay_t strips the const reference that `*r` yields; without it the comparison with double
    // would never match and doubles would go to std::to_string.
    if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, double>) {
      return format_double(*r);
    } else {
      return std::to_string(*r);
    }
  };
  // Integers have no negative zero, so `-0` is read as floating point and both integer targets
  // refuse it. Overflow fails for all three targets, whereas underflow gives a zero that keeps its
  // sign and stays floating point, so only the double accepts it.
  const Case cases[] = {
      {"-0", "invalid type: floating point `-0.0`, expected i32 at line 1 column 2",
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 2", "-0.0"},
      {"0", "0", "0", "0.0"},
      {"-1", "-1", "invalid value: integer `-1`, expected u32 at line 1 column 2", "-1.0"},
      {"1E400", "number out of range at line 1 column 5", "number out of range at line 1 column 5",
       "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6", "number out of range at line 1 column 6",
       "number out of range at line 1 column 6"},
      {"179769313486232e294", "number out of range at line 1 column 19", "number out of range at line 1 column 19",
       "number out of range at line 1 column 19"},  // just above the largest double
      {"1e-400", "invalid type: floating point `0.0`, expected i32 at line 1 column 6",
       "invalid type: floating point `0.0`, expected u32 at line 1 column 6", "0.0"},
      {"-0.00001e-400", "invalid type: floating point `-0.0`, expected i32 at line 1 column 13",
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 13", "-0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(from_text<std::int32_t>(c.text)), c.as_i32) << c.text;
    EXPECT_EQ(describe(from_text<std::uint32_t>(c.text)), c.as_u32) << c.text;
    EXPECT_EQ(describe(from_text<double>(c.text)), c.as_f64) << c.text;
  }
}

// Escapes between runs longer than one scanning step, and the errors that
// stop a string inside such a run.
TEST(JsonReader, ReadsLongStringsAroundEscapes) {
  const std::string run(40, 'r');
  EXPECT_EQ(from_text<std::string>('"' + run + "\\n" + run + "\\u00e9\\\"" + run + '"'),
            run + "\n" + run + "\xc3\xa9\"" + run);
  // A control character stops the read where it stands: the quote, 40 letters, two escape
  // characters and 40 more letters make 83, so it is at column 84.
  EXPECT_EQ(from_text<std::string>('"' + run + "\\t" + run + '\x01' + '"').error().to_string(),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 84");
  // Bad UTF-8 is reported at the closing quote instead: the stray byte is at column 42, yet the
  // error names column 83.
  EXPECT_EQ(from_text<std::string>('"' + run + "\xff" + run + '"').error().to_string(),
            "invalid unicode code point at line 1 column 83");
  // The byte c3 opens a two-byte sequence that the closing quote cannot complete.
  EXPECT_EQ(from_text<std::string>('"' + run + "\\n" + run + "\xc3" + '"').error().to_string(),
            "invalid unicode code point at line 1 column 85");
  EXPECT_EQ(from_text<std::string>('"' + run).error().to_string(), "EOF while parsing a string at line 1 column 41");
}

TEST(JsonReader, FillsOptionalAndDefaultedMembers) {
  auto full = from_text<Sample>(R"(["a",2,"n"])");
  // ASSERT ends the test here on failure, before the result is dereferenced below.
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->note, "n");
  EXPECT_EQ(full->extra, 7u);
  auto sparse = from_text<Sample>(R"({"id":"a","count":2})");
  ASSERT_TRUE(sparse);
  EXPECT_FALSE(sparse->note);
}

TEST(JsonReader, FixedArraysCheckTheirLength) {
  std::string ok = "[";
  // Leaves the array open, 64 characters long with 32 ones, so both variants can be derived from
  // it; the closing bracket may only be added after them.
  for (int i = 0; i < 32; ++i) ok += (i ? ",1" : "1");
  // Dropping the last two characters removes one ",1" and leaves 31 elements.
  std::string short_by_one = ok.substr(0, ok.size() - 2) + "]";
  std::string long_by_one = ok + ",1]";
  ok += "]";
  EXPECT_TRUE(from_text<Keyed>("{\"key\":" + ok + "}"));
  EXPECT_EQ(from_text<Keyed>("{\"key\":" + short_by_one + "}").error().to_string(),
            "invalid length 31, expected an array of length 32 at line 1 column 70");
  // In text the reader stops at the 33rd element, so the surplus shows up as trailing characters;
  // the parsed value below has a known length and reports 33.
  EXPECT_EQ(from_text<Keyed>("{\"key\":" + long_by_one + "}").error().to_string(),
            "trailing characters at line 1 column 73");
  const auto value = nlohmann::json::parse("{\"key\":" + long_by_one + "}");
  EXPECT_EQ(from_value<Keyed>(value).error().to_string(), "invalid length 33, expected fewer elements in array");
  // The array is also far too short, but the element's range is checked first, so that error wins.
  EXPECT_EQ(from_text<Keyed>(R"({"key":[256]})").error().to_string(),
            "invalid value: integer `256`, expected u8 at line 1 column 11");
}

// Pairs a byte list of free length with one of exactly three, so both containers meet the same
// input.
struct Bytes {
  std::vector<std::uint8_t> list;
  std::array<std::uint8_t, 3> triple{};
  static constexpr std::string_view json_name = "Bytes";
  static constexpr auto json_fields() {
    return std::tuple{field("list", &Bytes::list), field("triple", &Bytes::triple)};
  }
};

// Arrays of byte values are read whole where they are plain; every other
// form, and every fault, reads and is reported as element by element.
TEST(JsonReader, ByteArraysReadTheSameWhicheverPathTakesThem) {
  // An empty list prints as nothing, which leaves two spaces before "triple" in the expected text.
  const auto outcome = [](const std::string& text) {
    auto r = from_text<Bytes>(text);
    if (!r) return r.error().to_string();
    return fmt::format("list {} triple {}", fmt::join(r->list, ","), fmt::join(r->triple, ","));
  };
  // The parentheses matter: they make 300 copies of 9, where braces would make the two elements
  // 300 and 9.
  const std::string long_list = "[" + fmt::format("{}", fmt::join(std::vector<int>(300, 9), ",")) + "]";
  // A number is taken in whole before its range is judged, so `1000` is reported at its last
  // digit, column 13. `1e2` would fit a byte as 100 but is refused for being floating point.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"list":[0,17,255],"triple":[1,2,3]})", "list 0,17,255 triple 1,2,3"},
      {R"({ "list" : [ 7 ,8 ] , "triple" :[ 0, 0 ,0 ] })", "list 7,8 triple 0,0,0"},
      {R"({"list":[],"triple":[9,9,9]})", "list  triple 9,9,9"},
      {R"({"list":[256],"triple":[1,2,3]})", "invalid value: integer `256`, expected u8 at line 1 column 12"},
      {R"({"list":[1000],"triple":[1,2,3]})", "invalid value: integer `1000`, expected u8 at line 1 column 13"},
      {R"({"list":[01],"triple":[1,2,3]})", "invalid number at line 1 column 11"},
      {R"({"list":[1.0],"triple":[1,2,3]})", "invalid type: floating point `1.0`, expected u8 at line 1 column 12"},
      {R"({"list":[1e2],"triple":[1,2,3]})", "invalid type: floating point `100.0`, expected u8 at line 1 column 12"},
      {R"({"list":[-1],"triple":[1,2,3]})", "invalid value: integer `-1`, expected u8 at line 1 column 11"},
      {R"({"list":[1,],"triple":[1,2,3]})", "trailing comma at line 1 column 12"},
      {R"({"list":[1 2],"triple":[1,2,3]})", "expected `,` or `]` at line 1 column 12"},
      {R"({"list":["1"],"triple":[1,2,3]})", "invalid type: string \"1\", expected u8 at line 1 column 12"},
      {R"({"list":[1],"triple":[1,2]})", "invalid length 2, expected an array of length 3 at line 1 column 26"},
      {R"({"list":[1],"triple":[1,2,3,4]})", "trailing characters at line 1 column 29"},
      {R"({"list":[1] "triple":[1,2,3]})", "expected `,` or `}` at line 1 column 13"},
      {R"({"list" [1],"triple":[1,2,3]})", "expected `:` at line 1 column 9"},
      {R"({"list":[1)", "EOF while parsing a list at line 1 column 10"},
      {"{\"list\":" + long_list + ",\"triple\":[1,2,3]}", "list " + fmt::format("{}", fmt::join(std::vector<int>(300, 9), ",")) + " triple 1,2,3"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(outcome(text), expected) << text;
  }
}

TEST(JsonReader, RefusesNestingBeyondTheLimit) {
  // The nesting sits in an unknown member, which shows that skipped values count toward the limit
  // too.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  auto r = from_text<Keyed>("{\"zz\":" + deep + "}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  const std::string fine = std::string(100, '[') + std::string(100, ']');
  // The missing `key` is the expected error here: reaching it proves that 100 levels were skipped
  // without complaint.
  EXPECT_EQ(from_text<Keyed>("{\"zz\":" + fine + "}").error().message, "missing field `key`");
}

TEST(JsonReader, ReadsAlreadyParsedValuesWithoutPositions) {
  auto r = from_value<Sample>(nlohmann::json::parse(R"({"id":"a","count":true})"));
  ASSERT_FALSE(r);
  // The message ends without a line and column, since a parsed value no longer knows its place in
  // the text.
  EXPECT_EQ(r.error().to_string(), "invalid type: boolean `true`, expected u32");
  EXPECT_TRUE(from_value<Sample>(nlohmann::json::parse(R"({"id":"a","count":3})")));
}

TEST(JsonReader, EnumerationsTravelAsNames) {
  EXPECT_EQ(to_compact(Painted{Color::DarkBlue}), R"({"color":"dark_blue"})");
  EXPECT_EQ(from_text<Painted>(R"({"color":"dark_blue"})")->color, Color::DarkBlue);
  // An object with the name as its key and null as its value is accepted as well as the plain
  // string.
  EXPECT_EQ(from_text<Painted>(R"({"color":{"red":null}})")->color, Color::Red);
  EXPECT_EQ(from_text<Painted>(R"({"color":"blue"})").error().to_string(),
            "unknown variant `blue`, expected `red` or `dark_blue` at line 1 column 15");
}

TEST(JsonWriter, WritesDeclarationOrderAndLeavesOutAbsentOptionals) {
  // The absent note must vanish from the output rather than appear as null.
  Sample s{"id\"1", 3, std::nullopt, 9};
  EXPECT_EQ(to_compact(s), R"({"id":"id\"1","count":3,"extra":9})");
  s.note = "n";
  EXPECT_EQ(to_pretty(s), "{\n  \"id\": \"id\\\"1\",\n  \"count\": 3,\n  \"note\": \"n\",\n  \"extra\": 9\n}");
  Json unordered = Json::object();
  // Keys go in as b then a, and d then c inside, so the expected text shows sorting at both
  // levels.
  unordered["b"] = 1;
  unordered["a"] = Json::object({{"d", 1}, {"c", 2}});
  EXPECT_EQ(dump_sorted(unordered), R"({"a":{"c":2,"d":1},"b":1})");
  // The byte ff is not valid UTF-8 and is written as the replacement character U+FFFD, bytes ef bf
  // bd.
  EXPECT_EQ(dump_compact(Json(std::string("a\xff"))), "\"a\xef\xbf\xbd\"");
}

// Holds the same vector type as the list in Bytes, but via<CompactBytes> makes it travel as a
// base64 string.
struct Blob {
  std::vector<std::uint8_t> data;
  static constexpr std::string_view json_name = "Blob";
  static constexpr auto json_fields() { return std::tuple{field("data", &Blob::data, via<CompactBytes>)}; }
};

TEST(CompactBytes, ReadsBase64OrLegacyArrays) {
  const std::vector<std::uint8_t> expected{1, 2, 3};
  EXPECT_EQ(from_text<Blob>(R"({"data":"AQID"})")->data, expected);
  EXPECT_EQ(from_text<Blob>(R"({"data":[1,2,3]})")->data, expected);
  EXPECT_EQ(to_compact(Blob{expected}), R"({"data":"AQID"})");
  EXPECT_EQ(from_text<Blob>(R"({"data":"AQI"})").error().to_string(), "Invalid padding at line 1 column 13");
  // Three symbols carry 18 bits for two bytes, so the last two bits must be zero. `J` is 9, binary
  // 001001, and leaves 01; the message names it by its character code, 74.
  EXPECT_EQ(from_text<Blob>(R"({"data":"AQJ="})").error().message, "Invalid last symbol 74, offset 2.");
  EXPECT_EQ(from_text<Blob>(R"({"data":[256]})").error().message, "invalid value: integer `256`, expected u8");
  EXPECT_EQ(from_text<Blob>(R"({"data":null})").error().message,
            "invalid type: null, expected a base64 string or a legacy byte array");
}

TEST(FormatDouble, FollowsTheMessageLayout) {
  // Whole numbers in plain layout keep a ".0", while exponent form has none: 1e15 is written out
  // in full and 1e20 is not.
  const std::pair<double, std::string> cases[] = {
      {1.0, "1.0"}, {0.5, "0.5"}, {1e20, "1e20"}, {1e15, "1000000000000000.0"}, {1e30, "1e30"},
      {1.5e-7, "1.5e-7"}, {0.001, "0.001"}, {-2.25, "-2.25"}, {123456.0, "123456.0"}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(format_double(value), text);
  }
}

}  // namespace
}  // namespace quorvane::json
