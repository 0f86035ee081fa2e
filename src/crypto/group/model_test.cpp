/*
 * Pins the JSON form of the workspace records: the exact text they write, the looser forms they
 * accept and the error texts for refused input. Records mostly come from the testkit, are written
 * with json::to_compact and are read through read_buffered, whose errors carry no positions, so
 * the expected messages have none. The written text enters signed data, so a change to it would
 * make peers disagree about signatures. The last test covers the enumeration names and the
 * moderator rank check without JSON.
 */
#include "crypto/group/model.hpp"

#include <gtest/gtest.h>

#include "crypto/group/group_testkit.hpp"

namespace quorvane::crypto::group {
namespace {

using testkit::error_of;
using testkit::read_buffered;

// Spells a 32-byte key filled with one value as decimal numbers without spaces, so key_json(1) is
// "[1,1,...,1]" with 32 ones, the text form of key_filled(1).
std::string key_json(std::uint8_t byte) {
  std::string out = "[";
  for (int i = 0; i < 32; ++i) {
    out += (i == 0 ? "" : ",") + std::to_string(byte);
  }
  return out + "]";
}

// Must stay equal to what sample_member("quor_1") writes. The refusal test also uses it as its
// template, so it has to remain a valid record with every field present.
const std::string kMemberJson = R"({"peer_id":"quor_1","display_name":"Ada","ik_sign_pub":)" + key_json(1) +
                                R"(,"ik_dh_pub":)" + key_json(2) +
                                R"(,"role":"member","joined_epoch":3,"joined_at_ms":1700000000000})";

TEST(WorkspaceModel, WritesTheCompactFormThatIsSigned) {
  EXPECT_EQ(json::to_compact(testkit::sample_metadata()),
            R"({"space_id":"spc_0123456789abcdef","name":"Team","description":"Our team",)"
            R"("transport_policy":"hybrid","relay_url":null,"allow_lan_hybrid":true,"epoch":4,)"
            R"("created_at_ms":1700000000002,"created_by":"quor_aaaaaaaaaaaaaaaaaaaaaaaa"})");
  EXPECT_EQ(json::to_compact(testkit::sample_member("quor_1")), kMemberJson);

  SpaceChannelMeta channel = testkit::sample_channel();
  channel.name = std::string("a\"b\\c\nd\x01/\x7f\xc3\xa7\b\t\f\r", 16);
  channel.topic = "";
  channel.write_policy = ChannelWritePolicy::ModeratorsAndAbove;
  channel.created_at_ms = -5;
  EXPECT_EQ(json::to_compact(channel),
            "{\"channel_id\":\"ch_0123456789ab\",\"name\":\"a\\\"b\\\\c\\nd\\u0001/\x7f\xc3\xa7\\b\\t\\f\\r\","
            "\"topic\":\"\",\"write_policy\":\"moderators_and_above\",\"created_at_ms\":-5,"
            "\"created_by\":\"quor_aaaaaaaaaaaaaaaaaaaaaaaa\"}");
  // Reading the escaped text back shows that the escapes are undone, including the one for byte
  // 01.
  auto back = read_buffered<SpaceChannelMeta>(json::to_compact(channel));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, channel);

  EXPECT_EQ(json::to_compact(std::vector<SpaceChannelMeta>{}), "[]");
}

TEST(WorkspaceModel, RecordsSurviveWritingAndReading) {
  SpaceMetadata metadata = testkit::sample_metadata();
  metadata.relay_url = "https://relay.example/x";
  // The largest u64 catches a path through a double, which would round it up to
  // 18446744073709551616.
  metadata.epoch = 18446744073709551615ULL;
  metadata.created_at_ms = INT64_MIN;
  auto meta_back = read_buffered<SpaceMetadata>(json::to_compact(metadata));
  ASSERT_TRUE(meta_back) << meta_back.error().to_string();
  EXPECT_EQ(*meta_back, metadata);
  // Equal structs are not enough for signing, so the second writing must also give the same text.
  EXPECT_EQ(json::to_compact(*meta_back), json::to_compact(metadata));

  SpaceMemberRecord member = testkit::sample_member("quor_2", SpaceRole::Owner);
  member.joined_epoch = 18446744073709551615ULL;
  const std::vector<SpaceMemberRecord> members{member, testkit::sample_member("quor_3")};
  auto members_back = read_buffered<std::vector<SpaceMemberRecord>>(json::to_compact(members));
  ASSERT_TRUE(members_back) << members_back.error().to_string();
  EXPECT_EQ(*members_back, members);
}

// Four spellings of one record must read as the same value and then write the same text, so a
// signing input rebuilt after reading does not depend on the form that arrived.
TEST(WorkspaceModel, ReadsTheLenientFormsEveryWriterCanProduce) {
  const std::string base = R"("space_id":"s","name":"n","description":"d","transport_policy":"lan_only",)"
                           R"("allow_lan_hybrid":false,"epoch":1,"created_at_ms":2,"created_by":"c")";
  auto without_url = read_buffered<SpaceMetadata>("{" + base + "}");
  auto null_url = read_buffered<SpaceMetadata>("{" + base + R"(,"relay_url":null})");
  // An unknown member is skipped together with its nested value, even when it comes first.
  auto extra = read_buffered<SpaceMetadata>(R"({"zz":{"a":[1]},)" + base + "}");
  // The positional form follows declaration order, and the relay URL keeps its place as null;
  // reordering json_fields would break it.
  auto array = read_buffered<SpaceMetadata>(R"(["s","n","d","lan_only",null,false,1,2,"c"])");
  for (const auto* r : {&without_url, &null_url, &extra, &array}) {
    ASSERT_TRUE(*r) << r->error().to_string();
    EXPECT_FALSE((*r)->relay_url);
    EXPECT_EQ((*r)->transport_policy, SpaceTransportPolicy::LanOnly);
    EXPECT_EQ(json::to_compact(**r), json::to_compact(*without_url));
  }
  // An enumeration may also arrive as a map whose single key is the name and whose value is null.
  auto object_enum = read_buffered<SpaceMetadata>(
      R"({"space_id":"s","name":"n","description":"d","transport_policy":{"hybrid":null},)"
      R"("allow_lan_hybrid":false,"epoch":1,"created_at_ms":2,"created_by":"c"})");
  ASSERT_TRUE(object_enum) << object_enum.error().to_string();
  EXPECT_EQ(object_enum->transport_policy, SpaceTransportPolicy::Hybrid);
}

TEST(WorkspaceModel, RefusesBadRecordsWithTheReadersTexts) {
  // Returns kMemberJson with the value of one member replaced by raw JSON text. The key must exist
  // in the template, since the result of find is not checked.
  auto member_with = [](std::string_view key, std::string_view value) {
    std::string text = kMemberJson;
    const std::string needle = "\"" + std::string(key) + "\":";
    const auto start = text.find(needle) + needle.size();
    auto end = start;
    int depth = 0;
    // The value ends at the first comma or closing brace outside brackets. For ik_dh_pub the
    // opening bracket raises depth to 1, so the 31 commas inside are passed over, and the comma
    // after the closing bracket stops the scan. Strings are not tracked, so template values must
    // not contain these characters.
    while (end < text.size() && (depth > 0 || (text[end] != ',' && text[end] != '}'))) {
      depth += text[end] == '[' ? 1 : text[end] == ']' ? -1 : 0;
      ++end;
    }
    return text.substr(0, start) + std::string(value) + text.substr(end);
  };
  // Cutting the last three characters, ",7]", and closing again leaves 31 elements.
  std::string key31 = key_json(7);
  key31 = key31.substr(0, key31.size() - 3) + "]";
  // Cutting only the bracket and adding ",7]" gives 33 elements.
  std::string key33 = key_json(7);
  key33 = key33.substr(0, key33.size() - 1) + ",7]";

  struct Case {
    std::string text;
    std::string error;
  };
  // Several inputs have more than one defect, and the text shows which is reported first. "[256]"
  // is also too short, but its element fails before the length is known; a repeated peer_id wins
  // over the absent members; with both role and joined_at_ms absent, the earlier declared role is
  // named. Number size matters too: 2^64 fits no integer type and is reported as floating point,
  // while 2^63 still fits u64 and is reported as an integer out of range for i64.
  const Case cases[] = {
      {member_with("ik_dh_pub", key31), "invalid length 31, expected an array of length 32"},
      {member_with("ik_dh_pub", key33), "invalid length 33, expected 32 elements in sequence"},
      {member_with("ik_dh_pub", "[256]"), "invalid value: integer `256`, expected u8"},
      {member_with("ik_dh_pub", "[-1]"), "invalid value: integer `-1`, expected u8"},
      {member_with("ik_dh_pub", "\"AAAA\""), "invalid type: string \"AAAA\", expected an array of length 32"},
      {member_with("joined_epoch", "-1"), "invalid value: integer `-1`, expected u64"},
      {member_with("joined_epoch", "18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {member_with("joined_epoch", "1.0"), "invalid type: floating point `1.0`, expected u64"},
      {member_with("joined_at_ms", "9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {member_with("role", "\"Owner\""),
       "unknown variant `Owner`, expected one of `owner`, `admin`, `moderator`, `member`, `guest`"},
      {member_with("role", "\" owner\""),
       "unknown variant ` owner`, expected one of `owner`, `admin`, `moderator`, `member`, `guest`"},
      {member_with("role", "5"), "invalid type: integer `5`, expected string or map"},
      {member_with("role", "null"), "invalid type: null, expected string or map"},
      {member_with("role", R"({"owner":null,"admin":null})"), "invalid value: map, expected map with a single key"},
      {member_with("role", R"({"owner":1})"), "invalid type: integer `1`, expected unit"},
      {member_with("peer_id", "null"), "invalid type: null, expected a string"},
      {R"({"peer_id":"a","peer_id":"a"})", "duplicate field `peer_id`"},
      {R"({"peer_id":"a","display_name":"b","ik_sign_pub":)" + key_json(0) + R"(,"ik_dh_pub":)" + key_json(0) +
           R"(,"role":"guest","joined_epoch":1})",
       "missing field `joined_at_ms`"},
      {R"({"peer_id":"a","display_name":"b","ik_sign_pub":)" + key_json(0) + R"(,"ik_dh_pub":)" + key_json(0) +
           R"(,"joined_epoch":1})",
       "missing field `role`"},
      {"[]", "invalid length 0, expected struct SpaceMemberRecord with 7 elements"},
      {"\"x\"", "invalid type: string \"x\", expected struct SpaceMemberRecord"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(read_buffered<SpaceMemberRecord>(c.text)), c.error) << c.text;
  }

  // The one-member objects lack nearly every field, yet the bad value is reported, because it is
  // met before absent fields are looked for. Arrays of 8 and 10 elements give different texts: too
  // few names the struct, too many names the count.
  const Case metadata_cases[] = {
      {R"({"allow_lan_hybrid":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"allow_lan_hybrid":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"epoch":-1})", "invalid value: integer `-1`, expected u64"},
      {R"(["s","n","d","hybrid",null,false,1,2])",
       "invalid length 8, expected struct SpaceMetadata with 9 elements"},
      {R"(["s","n","d","hybrid",null,false,1,2,"c",0])", "invalid length 10, expected 9 elements in sequence"},
      {"null", "invalid type: null, expected struct SpaceMetadata"},
  };
  for (const auto& c : metadata_cases) {
    EXPECT_EQ(error_of(read_buffered<SpaceMetadata>(c.text)), c.error) << c.text;
  }

  // With only two variants the message joins them with "or" instead of listing them after "one
  // of".
  const Case channel_cases[] = {
      {R"({"channel_id":"c","name":"a","name":"a"})", "duplicate field `name`"},
      {R"({"write_policy":"everyone"})",
       "unknown variant `everyone`, expected `all_members` or `moderators_and_above`"},
      {R"(["c","n","t","all_members",1])", "invalid length 5, expected struct SpaceChannelMeta with 6 elements"},
  };
  for (const auto& c : channel_cases) {
    EXPECT_EQ(error_of(read_buffered<SpaceChannelMeta>(c.text)), c.error) << c.text;
  }

  // A list refuses a map even when it is empty, but an empty array is a valid list.
  EXPECT_EQ(error_of(read_buffered<std::vector<SpaceChannelMeta>>("{}")),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(error_of(read_buffered<std::vector<SpaceChannelMeta>>("[]")), "ok");
}

TEST(WorkspaceModel, EnumerationNamesAreExact) {
  EXPECT_EQ(name_of(SpaceRole::Moderator), "moderator");
  EXPECT_EQ(name_of(SpaceTransportPolicy::ZinthoralServer), "zinthoral_server");
  EXPECT_EQ(name_of(HuddleSignalKind::IceCandidate), "ice_candidate");
  EXPECT_EQ(from_name<SpaceRole>("guest"), SpaceRole::Guest);
  EXPECT_EQ(from_name<ChannelWritePolicy>("moderators_and_above"), ChannelWritePolicy::ModeratorsAndAbove);
  EXPECT_EQ(from_name<HuddleSignalKind>("mute_state"), HuddleSignalKind::MuteState);
  // Matching is by exact text, so another case or a stray space finds no value rather than a near
  // one.
  for (const auto* bad : {"Owner", "MODERATOR", " owner", "owner ", ""}) {
    EXPECT_FALSE(from_name<SpaceRole>(bad)) << bad;
  }
  // These two roles sit on either side of the limit: Moderator has rank 2 and passes the test for
  // less than 3, Member has rank 3 and does not.
  EXPECT_TRUE(is_moderator_or_above(SpaceRole::Moderator));
  EXPECT_FALSE(is_moderator_or_above(SpaceRole::Member));
}

}  // namespace
}  // namespace quorvane::crypto::group
