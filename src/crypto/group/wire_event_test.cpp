/*
 * Pins the JSON form of workspace wire events from both sides. Sample events are written, compared
 * with literal text and read back, while hand-written texts show what the reader accepts and which
 * message it gives when it refuses. The samples come from one list in the variant's order, so a
 * test can pick them by position. Signatures are plain text here and are not verified.
 */
#include "crypto/group/wire_event.hpp"

#include <gtest/gtest.h>

#include "crypto/group/group_testkit.hpp"

namespace quorvane::crypto::group {
namespace {

using A = SpaceControlAction;

// A 64-byte signature takes 88 characters in padded base64: 22 groups of four. Here the text
// merely has to survive the round trip, and the reader accepts other lengths too, as the
// one-letter signatures in later tests show.
const std::string kSig(88, 'A');

// Epoch and generation hold the largest u64 and u32 values, so a lossy step on the way would
// change the digits: a double would round the epoch to 18446744073709551616, and a signed 32-bit
// integer could not hold the generation.
SpaceWireEvent message_event() {
  return {GroupCiphertext{"spc_1", "ch_1", 18446744073709551615ULL, 4294967295u, "quor_a", std::nullopt,
                          {1, 2, 3}, kSig, "0011223344556677"}};
}

// Entries 0 to 7 follow the order of the variant's alternatives, and the first test picks 0, 1 and
// 7 by position, so inserting an entry among them shifts what it checks. Entry 8 repeats the
// huddle signal with its optional members filled, where entry 7 leaves them empty.
std::vector<SpaceWireEvent> every_variant() {
  return {
      {SpaceWelcomeBundle{testkit::sample_metadata(), {testkit::sample_channel()}, {testkit::sample_member("quor_m")},
                          SecretText("AAAA"), "quor_a", -1, kSig}},
      {SignedSpaceCommit{"c1", "spc_1", 3, "quor_a", 4, {A::RotateEpoch{4, SecretText("AAAA"), "why"}}, kSig}},
      message_event(),
      {SignedSpaceReaction{"spc_1", "ch_1", "m1", "quor_a", "+1", false, 5, kSig}},
      {SignedSpaceMessageEdit{"spc_1", "ch_1", "m1", "quor_a", "text\n\"q\"", 6, kSig}},
      {SignedSpaceMessageDelete{"spc_1", "ch_1", "m1", "quor_a", 7, kSig}},
      {SignedSpaceFileChunk{"spc_1", "att_1", 65535, 65535, "AQID", "quor_a", 8, kSig}},
      {SignedSpaceHuddleSignal{"spc_1", "ch_1", "quor_a", std::nullopt, HuddleSignalKind::MuteState, true,
                               std::nullopt, std::nullopt, 9, kSig}},
      {SignedSpaceHuddleSignal{"spc_1", "ch_1", "quor_a", "quor_b", HuddleSignalKind::IceCandidate, false, "v=0",
                               R"({"candidate":"x"})", 9, kSig}},
  };
}

// Keeps the message and drops the position, so tables need no column numbers. Success becomes "ok"
// and compares like an error text.
std::string message_of(const json::ReadResult<SpaceWireEvent>& result) {
  return result ? std::string("ok") : result.error().message;
}

json::ReadResult<SpaceWireEvent> read(std::string_view text) { return json::from_text<SpaceWireEvent>(text); }

TEST(SpaceWireEvent, WritesTheTagFirstAndEveryMember) {
  // The whole text is compared, which fixes the member order as well as the names. The empty
  // thread root is written as null instead of being left out, and the bytes 1, 2, 3 become the
  // base64 text AQID.
  EXPECT_EQ(to_compact_json(message_event()),
            R"({"event_type":"message","space_id":"spc_1","channel_id":"ch_1","epoch":18446744073709551615,)"
            R"("generation":4294967295,"sender_peer_id":"quor_a","thread_root_id":null,"ciphertext":"AQID",)"
            R"("signature_b64":")" + kSig + R"(","confirmation_tag_short":"0011223344556677"})");
  EXPECT_EQ(to_compact_json(every_variant()[7]),
            R"({"event_type":"huddle_signal","space_id":"spc_1","channel_id":"ch_1","actor_peer_id":"quor_a",)"
            R"("target_peer_id":null,"kind":"mute_state","muted":true,"sdp":null,"candidate_json":null,)"
            R"("timestamp_ms":9,"signature_b64":")" + kSig + R"("})");
  // The action is a tagged object of its own: "type" comes first inside it, while "event_type"
  // tags the outer record.
  EXPECT_EQ(to_compact_json(every_variant()[1]),
            R"({"event_type":"commit","commit_id":"c1","space_id":"spc_1","base_epoch":3,"actor_peer_id":"quor_a",)"
            R"("timestamp_ms":4,"action":{"type":"rotate_epoch","next_epoch":4,"next_epoch_secret_b64":"AAAA",)"
            R"("reason":"why"},"signature_b64":")" + kSig + R"("})");
  // The first 36 characters end at the brace that opens the metadata, enough to show the tag's
  // place without spelling out the sample records.
  EXPECT_EQ(to_compact_json(every_variant()[0]).substr(0, 36), R"({"event_type":"welcome","metadata":{)");
}

TEST(SpaceWireEvent, EveryVariantReadsBackToTheSameText) {
  for (const auto& event : every_variant()) {
    const std::string text = to_compact_json(event);
    auto back = read(text);
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(back) << text << ": " << back.error().to_string();
    EXPECT_EQ(*back, event) << text;
    // Comparing the rewritten text as well would show a difference that operator== does not see.
    EXPECT_EQ(to_compact_json(*back), text);
    // Position 0 means the text starts with the tag, and that tag agrees with what event_type()
    // looks up by variant index.
    EXPECT_EQ(text.find(R"({"event_type":")" + std::string(event.event_type()) + "\""), 0u);
  }
}

TEST(SpaceWireEvent, ReadsTheTagAnywhereAndSkipsForeignMembers) {
  const std::string canonical =
      R"({"event_type":"delete_message","space_id":"s","channel_id":"c","target_msg_id":"m",)"
      R"("actor_peer_id":"a","timestamp_ms":-7,"signature_b64":"x"})";
  // Three routes to one record: the tag as last member, the tag in the middle among unknown
  // members, and the array form with the tag as first element. "emoji" belongs to a reaction, so a
  // member known to another alternative is skipped here as well.
  const std::string forms[] = {
      R"({"space_id":"s","channel_id":"c","target_msg_id":"m","actor_peer_id":"a","timestamp_ms":-7,)"
      R"("signature_b64":"x","event_type":"delete_message"})",
      R"({"zz":[1,{"a":null}],"space_id":"s","channel_id":"c","event_type":"delete_message","target_msg_id":"m",)"
      R"("n":1.5,"actor_peer_id":"a","timestamp_ms":-7,"signature_b64":"x","emoji":{}})",
      R"(["delete_message","s","c","m","a",-7,"x"])",
  };
  for (const auto& text : forms) {
    auto event = read(text);
    ASSERT_TRUE(event) << text << ": " << event.error().to_string();
    EXPECT_EQ(to_compact_json(*event), canonical);
  }

  const std::string message_base = R"("event_type":"message","space_id":"s","channel_id":"c","epoch":1,)"
                                   R"("generation":0,"sender_peer_id":"p","signature_b64":"x",)"
                                   R"("confirmation_tag_short":"t")";
  // Four combinations: the thread root missing or null, and the ciphertext as a byte array or as
  // base64. They read to the same values, and writing gives base64 for both ciphertext forms.
  for (const auto& thread : {std::string(), std::string(R"(,"thread_root_id":null)")}) {
    for (const auto& ciphertext : {R"(,"ciphertext":[1,2,3])", R"(,"ciphertext":"AQID")"}) {
      auto event = read("{" + message_base + thread + ciphertext + "}");
      ASSERT_TRUE(event) << event.error().to_string();
      const auto& record = std::get<GroupCiphertext>(event->value);
      EXPECT_FALSE(record.thread_root_id);
      EXPECT_EQ(record.ciphertext, (std::vector<std::uint8_t>{1, 2, 3}));
      EXPECT_NE(to_compact_json(*event).find(R"("ciphertext":"AQID")"), std::string::npos);
    }
  }

  const std::string huddle_base = R"("event_type":"huddle_signal","space_id":"s","channel_id":"c",)"
                                  R"("actor_peer_id":"a","kind":"join","timestamp_ms":1,"signature_b64":"x")";
  auto without_muted = read("{" + huddle_base + "}");
  ASSERT_TRUE(without_muted) << without_muted.error().to_string();
  // A missing "muted" reads as false, yet an explicit null is refused: the member has a default
  // but is not optional in the way thread_root_id is.
  EXPECT_FALSE(std::get<SignedSpaceHuddleSignal>(without_muted->value).muted);
  EXPECT_EQ(message_of(read("{" + huddle_base + R"(,"muted":null})")), "invalid type: null, expected a boolean");
}

TEST(SpaceWireEvent, RefusesBadEventsWithTheFirstFault) {
  const std::string tags =
      "expected one of `welcome`, `commit`, `message`, `reaction`, `edit_message`, `delete_message`, "
      "`file_chunk`, `huddle_signal`";
  // The index is spliced in as raw JSON, so a case can pass a fraction, a negative number or a
  // value past the u16 range.
  auto chunk = [](std::string_view index) {
    return std::string(R"({"event_type":"file_chunk","space_id":"s","attachment_id":"a","chunk_index":)") +
           std::string(index) +
           R"(,"total_chunks":1,"data_b64":"","actor_peer_id":"p","timestamp_ms":1,"signature_b64":"x"})";
  };
  // Raw JSON again, which lets a case pass a quoted "1". The rest of the commit is valid, so
  // base_epoch alone decides the outcome.
  auto commit = [](std::string_view base_epoch) {
    return std::string(R"({"event_type":"commit","commit_id":"c","space_id":"s","base_epoch":)") +
           std::string(base_epoch) +
           R"(,"actor_peer_id":"p","timestamp_ms":1,"action":{"type":"leave_space","peer_id":"p"},)"
           R"("signature_b64":"x"})";
  };
  struct Case {
    std::string text;
    std::string message;
  };
  // With space_id 5 and the tag `nope`, the tag is reported, because the other members are held
  // back until a record is chosen. A wrong type or a repeated member is reported ahead of members
  // still missing. 18446744073709551616 is one above the u64 range and is read as a floating-point
  // number, hence a type fault where -1 gives a value fault. Lengths in the array form leave out
  // the tag: six elements with the tag count as 5.
  const Case cases[] = {
      {R"("message")", "invalid type: string \"message\", expected internally tagged enum SpaceWireEvent"},
      {"null", "invalid type: null, expected internally tagged enum SpaceWireEvent"},
      {R"({"space_id":"s"})", "missing field `event_type`"},
      {R"({"event_type":"commit","event_type":"commit"})", "duplicate field `event_type`"},
      {R"({"event_type":7})", "invalid type: integer `7`, expected variant identifier"},
      {R"({"event_type":"Message"})", "unknown variant `Message`, " + tags},
      {R"({"space_id":5,"event_type":"nope"})", "unknown variant `nope`, " + tags},
      {R"({"event_type":"delete_message"})", "missing field `space_id`"},
      {R"({"event_type":"reaction","space_id":"s","channel_id":"c","target_msg_id":"m","actor_peer_id":"a",)"
       R"("emoji":"e","timestamp_ms":1,"signature_b64":"x"})",
       "missing field `active`"},
      {R"({"event_type":"huddle_signal","space_id":"s","channel_id":"c","actor_peer_id":"a","timestamp_ms":1,)"
       R"("signature_b64":"x"})",
       "missing field `kind`"},
      {R"({"event_type":"delete_message","space_id":"s","space_id":"s"})", "duplicate field `space_id`"},
      {R"({"event_type":"delete_message","space_id":null})", "invalid type: null, expected a string"},
      {R"({"event_type":"reaction","active":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {chunk("65536"), "invalid value: integer `65536`, expected u16"},
      {chunk("1.0"), "invalid type: floating point `1.0`, expected u16"},
      {chunk("-1"), "invalid value: integer `-1`, expected u16"},
      {commit("-1"), "invalid value: integer `-1`, expected u64"},
      {commit("18446744073709551616"), "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {commit("\"1\""), "invalid type: string \"1\", expected u64"},
      {R"({"event_type":"message","ciphertext":{}})",
       "invalid type: map, expected a base64 string or a legacy byte array"},
      {R"({"event_type":"message","ciphertext":"AQI"})", "Invalid padding"},
      {R"({"event_type":"message","ciphertext":[256]})", "invalid value: integer `256`, expected u8"},
      {R"({"event_type":"huddle_signal","kind":"Join"})",
       "unknown variant `Join`, expected one of `join`, `leave`, `offer`, `answer`, `ice_candidate`, `mute_state`"},
      {R"({"event_type":"commit","action":{"type":"pin"}})",
       "unknown variant `pin`, expected one of `create_channel`, `update_channel`, `delete_channel`, `add_member`, "
       "`remove_member`, `set_member_role`, `rotate_epoch`, `update_settings`, `pin_message`, "
       "`set_channel_timer`, `leave_space`"},
      {R"({"event_type":"welcome","metadata":[]})", "invalid length 0, expected struct SpaceMetadata with 9 elements"},
      {R"({"event_type":"welcome","members":{}})", "invalid type: map, expected a sequence"},
      {"[]", "missing field `event_type`"},
      {R"(["delete_message","s","c","m","a",-7])",
       "invalid length 5, expected struct SignedSpaceMessageDelete with 6 elements"},
      {R"(["delete_message","s","c","m","a",-7,"x",1])", "invalid length 7, expected 6 elements in sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(read(c.text)), c.message) << c.text;
  }
  // Faults inside the record are reported at the end of the event's text.
  EXPECT_EQ(read(commit("-1")).error().to_string(),
            "invalid value: integer `-1`, expected u64 at line 1 column " + std::to_string(commit("-1").size()));
  // The largest u64 is accepted, one below the value refused in the table.
  EXPECT_EQ(message_of(read(commit("18446744073709551615"))), "ok");
}

}  // namespace
}  // namespace quorvane::crypto::group
