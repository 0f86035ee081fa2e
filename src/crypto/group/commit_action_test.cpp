/*
 * Checks that a commit action has exactly one canonical JSON text and that whatever the reader
 * accepts is written back as that text. The tests compare literal output, send sample actions
 * through a write, read, write cycle, feed in reordered or unusual input, and match the exact
 * error for bad input. This matters because a receiver rebuilds the signed bytes from the action
 * it read, so a differing byte would break the signature. The last test looks at the memory of a
 * destroyed secret.
 */
#include "crypto/group/commit_action.hpp"

#include <gtest/gtest.h>

#include "crypto/group/group_testkit.hpp"

namespace quorvane::crypto::group {
namespace {

using testkit::error_of;
using testkit::read_buffered;
using A = SpaceControlAction;

// Shared by the samples and the expected texts. It holds no character that JSON escapes, so the
// tests can paste it between quotes unchanged.
const SecretText kSecret{"AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1="};

// One sample of each alternative, with UpdateSettings twice so that relay_url is tried both set
// and empty. RotateEpoch carries the largest 64-bit value, which would lose digits if numbers
// passed through a double. Nothing ties this list to the variant, so a new alternative must be
// added by hand.
std::vector<SpaceControlAction> every_variant() {
  return {
      {A::CreateChannel{testkit::sample_channel()}},
      {A::UpdateChannel{"ch_1", "name", "topic", ChannelWritePolicy::ModeratorsAndAbove}},
      {A::DeleteChannel{"ch_1"}},
      {A::AddMember{testkit::sample_member("quor_9", SpaceRole::Guest), 5, kSecret}},
      {A::RemoveMember{"quor_9", 6, kSecret}},
      {A::SetMemberRole{"quor_9", SpaceRole::Admin, 7, kSecret}},
      {A::RotateEpoch{18446744073709551615ULL, kSecret, "weekly"}},
      {A::UpdateSettings{"Team", "desc", SpaceTransportPolicy::CustomServer, "https://r.example", true}},
      {A::UpdateSettings{"Team", "", SpaceTransportPolicy::LanOnly, std::nullopt, false}},
      {A::PinMessage{"ch_1", "m1", true}},
      {A::SetChannelTimer{"ch_1", 86400}},
      {A::LeaveSpace{"quor_9"}},
  };
}

TEST(CommitAction, WritesTheCanonicalText) {
  EXPECT_EQ(to_compact_json({A::PinMessage{"ch_1", "m1", false}}),
            R"({"type":"pin_message","channel_id":"ch_1","msg_id":"m1","pinned":false})");
  // An empty relay_url is written as null rather than left out, so the set of members stays the
  // same.
  EXPECT_EQ(to_compact_json({A::UpdateSettings{"T", "d", SpaceTransportPolicy::Hybrid, std::nullopt, true}}),
            R"({"type":"update_settings","name":"T","description":"d","transport_policy":"hybrid",)"
            R"("relay_url":null,"allow_lan_hybrid":true})");
  // The quote inside the reason must come out escaped, or the text would end early.
  EXPECT_EQ(to_compact_json({A::RotateEpoch{2, kSecret, "a\"b"}}),
            R"({"type":"rotate_epoch","next_epoch":2,"next_epoch_secret_b64":")" + std::string(kSecret.view()) +
                R"(","reason":"a\"b"})");
  EXPECT_EQ(to_compact_json({A::SetMemberRole{"p", SpaceRole::Moderator, 3, kSecret}}),
            R"({"type":"set_member_role","peer_id":"p","role":"moderator","next_epoch":3,"next_epoch_secret_b64":")" +
                std::string(kSecret.view()) + R"("})");
  EXPECT_EQ(to_compact_json({A::CreateChannel{testkit::sample_channel()}}),
            R"({"type":"create_channel","channel":)" + json::to_compact(testkit::sample_channel()) + "}");
}

TEST(CommitAction, EveryVariantReadsBackToTheSameText) {
  for (const auto& action : every_variant()) {
    const std::string text = to_compact_json(action);
    auto back = read_buffered<SpaceControlAction>(text);
    ASSERT_TRUE(back) << text << ": " << back.error().to_string();
    // Equality shows that no field was lost in reading; the text comparison after it shows that
    // the signed form is stable too.
    EXPECT_EQ(*back, action) << text;
    EXPECT_EQ(to_compact_json(*back), text);
  }
}

TEST(CommitAction, AcceptsAnyMemberOrderAndSkipsForeignMembers) {
  const std::string canonical = R"({"type":"pin_message","channel_id":"c","msg_id":"m","pinned":true})";
  // Four ways to spell one pin action: members in reverse order, unknown members mixed in, an
  // array with the tag first, and a numeric tag. Tag 8 is the zero-based position of pin_message
  // in json_tags. The peer_id of 5 belongs to other variants, so it is skipped here without a type
  // check.
  const std::string variants[] = {
      R"({"pinned":true,"msg_id":"m","channel_id":"c","type":"pin_message"})",
      R"({"note":{"x":[1,2]},"channel_id":"c","type":"pin_message","msg_id":"m","peer_id":5,"pinned":true})",
      R"(["pin_message","c","m",true])",
      R"({"type":8,"channel_id":"c","msg_id":"m","pinned":true})",
  };
  for (const auto& text : variants) {
    auto action = read_buffered<SpaceControlAction>(text);
    ASSERT_TRUE(action) << text << ": " << action.error().to_string();
    EXPECT_EQ(to_compact_json(*action), canonical);
  }
  // A missing relay_url and an explicit null read as the same empty optional, so both must give
  // the same signed text.
  const std::string without_url = R"({"type":"update_settings","name":"n","description":"d",)"
                                  R"("transport_policy":"hybrid","allow_lan_hybrid":false})";
  const std::string null_url = R"({"type":"update_settings","name":"n","description":"d","relay_url":null,)"
                               R"("transport_policy":"hybrid","allow_lan_hybrid":false})";
  for (const auto& text : {without_url, null_url}) {
    auto action = read_buffered<SpaceControlAction>(text);
    ASSERT_TRUE(action) << action.error().to_string();
    EXPECT_EQ(to_compact_json(*action),
              R"({"type":"update_settings","name":"n","description":"d","transport_policy":"hybrid",)"
              R"("relay_url":null,"allow_lan_hybrid":false})");
  }
  // The tag alone picks the variant: role is a field of SetMemberRole, yet its presence here does
  // not turn the removal into one.
  auto remove = read_buffered<SpaceControlAction>(
      R"({"type":"remove_member","peer_id":"p","role":"admin","next_epoch":2,"next_epoch_secret_b64":"x"})");
  ASSERT_TRUE(remove);
  EXPECT_TRUE(std::holds_alternative<A::RemoveMember>(remove->value));
}

TEST(CommitAction, RefusesBadActionsWithTheFirstFault) {
  struct Case {
    std::string text;
    std::string error;
  };
  // This list follows the order of json_tags, so adding or moving a tag changes the expected
  // message.
  const std::string tags =
      "expected one of `create_channel`, `update_channel`, `delete_channel`, `add_member`, `remove_member`, "
      "`set_member_role`, `rotate_epoch`, `update_settings`, `pin_message`, `set_channel_timer`, `leave_space`";
  // The rows also fix which fault wins. An unknown tag is reported before a bad field that
  // precedes it, as with ttl_secs and "nope". With several fields absent, the first declared one
  // is named, so add_member without member and next_epoch reports member. Lengths of the array
  // form leave out the tag: ["add_member"] has length 0, and pin_message with four values has
  // length 4 against 3 expected.
  const Case cases[] = {
      {R"("pin_message")", "invalid type: string \"pin_message\", expected internally tagged enum SpaceControlAction"},
      {"null", "invalid type: null, expected internally tagged enum SpaceControlAction"},
      {R"({"channel_id":"c"})", "missing field `type`"},
      {R"({"type":"delete_channel","type":"delete_channel","channel_id":"c"})", "duplicate field `type`"},
      {R"({"type":"Create_Channel"})", "unknown variant `Create_Channel`, " + tags},
      {R"({"type":"create-channel"})", "unknown variant `create-channel`, " + tags},
      {R"({"ttl_secs":"bad","type":"nope"})", "unknown variant `nope`, " + tags},
      {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":11})", "invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {R"({"type":"delete_channel"})", "missing field `channel_id`"},
      {R"({"type":"add_member","member":)" + json::to_compact(testkit::sample_member("p")) +
           R"(,"next_epoch":2})",
       "missing field `next_epoch_secret_b64`"},
      {R"({"type":"add_member","next_epoch_secret_b64":"x"})", "missing field `member`"},
      {R"({"type":"rotate_epoch","next_epoch":-1,"next_epoch_secret_b64":"x","reason":""})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"set_channel_timer","channel_id":"c","ttl_secs":-5})",
       "invalid value: integer `-5`, expected u64"},
      {R"({"type":"set_channel_timer","channel_id":"c","ttl_secs":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"pin_message","channel_id":"c","msg_id":"m","pinned":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"type":"leave_space","peer_id":null})", "invalid type: null, expected a string"},
      {R"({"type":"leave_space","peer_id":"a","peer_id":"a"})", "duplicate field `peer_id`"},
      {R"({"type":"set_member_role","peer_id":"p","role":"Owner","next_epoch":1,"next_epoch_secret_b64":"x"})",
       "unknown variant `Owner`, expected one of `owner`, `admin`, `moderator`, `member`, `guest`"},
      {R"({"type":"update_channel","channel_id":"c","name":"n","topic":"t","write_policy":3})",
       "invalid type: integer `3`, expected string or map"},
      {R"({"type":"create_channel","channel":{"channel_id":"c"}})", "missing field `name`"},
      {"[]", "missing field `type`"},
      {R"(["add_member"])", "invalid length 0, expected struct variant SpaceControlAction::AddMember with 3 elements"},
      {R"(["create_channel"])",
       "invalid length 0, expected struct variant SpaceControlAction::CreateChannel with 1 elements"},
      {R"(["delete_channel"])",
       "invalid length 0, expected struct variant SpaceControlAction::DeleteChannel with 1 elements"},
      {R"(["leave_space"])", "invalid length 0, expected struct variant SpaceControlAction::LeaveSpace with 1 element"},
      {R"(["leave_space","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["delete_channel","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["pin_message","c","m",true,1])", "invalid length 4, expected 3 elements in sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(read_buffered<SpaceControlAction>(c.text)), c.error) << c.text;
  }
}

TEST(CommitAction, SecretTextWipesItsCharacters) {
  alignas(SecretText) unsigned char storage[sizeof(SecretText)];
  // Placement new puts the object into storage owned by the test, so its bytes can still be looked
  // at after the destructor has run.
  auto* text = new (storage) SecretText(std::string("short"));
  const char* inside = text->view().data();
  // The characters must lie within the object itself, as they do when a short string is stored
  // inline. If they were on the heap, the loop below would read freed memory.
  ASSERT_GE(inside, reinterpret_cast<const char*>(storage));
  ASSERT_LT(inside, reinterpret_cast<const char*>(storage) + sizeof storage);
  // An object made by placement new is not destroyed at scope end, so the destructor is called by
  // hand.
  text->~SecretText();
  // Five is the length of "short"; each of its characters must now be zero.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(inside[i], '\0');
  }
}

}  // namespace
}  // namespace quorvane::crypto::group
