/*
 * Pins down the JSON form of message bodies: the exact bytes written, the values that survive a
 * round trip, and the error text for malformed input. body_of and with_kind build a value and a
 * text around one kind, and read_outcome reduces a read to a single string, so tables can pair
 * inputs with outcomes. Since error columns are compared too, changing the fixed text in with_kind
 * shifts the expected numbers.
 */
#include "crypto/message_body.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace quorvane::crypto {
namespace {

// The fixed id and time keep the output predictable. Tests below spell out the same constants in
// their expected JSON, so both must change together.
DecryptedMessageBody body_of(MessageKind kind) {
  return DecryptedMessageBody{"6f1c2a9e-0d1b-4c59-9e2f-1f0a3b4c5d6e", std::move(kind), "", 1'700'000'000'000,
                              std::nullopt, std::nullopt, std::nullopt};
}

group::SpaceWireEvent sample_space_event() {
  group::SignedSpaceReaction reaction;
  reaction.space_id = "spc_0123456789abcdef";
  reaction.channel_id = "ch_0123456789ab";
  reaction.target_msg_id = "m1";
  reaction.actor_peer_id = "quor_0123456789abcdef01234567";
  reaction.emoji = "👍";
  reaction.active = true;
  reaction.timestamp_ms = 5;
  reaction.signature_b64 = "c2ln";
  return group::SpaceWireEvent{reaction};
}

// Replaces the `kind` member of a text body with `kind_json`.
std::string with_kind(std::string_view kind_json) {
  // Doubled braces are how fmt prints a single one. The text before kind_json is 29 characters
  // long, so the kind's value starts in column 30. The members left out are the ones the reader
  // lets go missing.
  return fmt::format(R"({{"client_msg_id":"m1","kind":{},"text":"","sent_at_ms":5}})", kind_json);
}

std::string read_outcome(std::string_view text) {
  const auto body = DecryptedMessageBody::from_json(text);
  return body ? fmt::format("ok {}", kind_name(body->kind)) : body.error().to_string();
}

TEST(MessageBodyJson, TextBodyIsWrittenWithBareKindAndNulls) {
  auto body = body_of(message_kind::Text{});
  // The inner quotes force the writer to escape, while the kind stays a bare string and absent
  // values appear as null.
  body.text = "hi \"there\"";
  EXPECT_EQ(body.to_json(),
            R"({"client_msg_id":"6f1c2a9e-0d1b-4c59-9e2f-1f0a3b4c5d6e","kind":"text","text":"hi \"there\"",)"
            R"("sent_at_ms":1700000000000,"reply_to_msg_id":null,"attachment":null,"expires_at_ms":null})");
  EXPECT_EQ(DecryptedMessageBody::from_json(body.to_json()).value(), body);

  body.reply_to_msg_id = "m0";
  body.expires_at_ms = 1'700'000'060'000;
  body.attachment = AttachmentPayload{"att_1", "a.png", "image/png", 3, std::string(64, 'c'), "AQID", 0};
  EXPECT_EQ(DecryptedMessageBody::from_json(body.to_json()).value(), body);
}

TEST(MessageBodyJson, EveryKindSurvivesWritingAndReading) {
  // 65'535 is the largest chunk_index the field can hold, and it exceeds the total of 2: the codec
  // checks each number's range, not how they relate. The call signal carries JSON inside a string,
  // so its quotes need escaping.
  const MessageKind kinds[] = {
      message_kind::Text{},
      message_kind::DeliveryReceipt{"m1"},
      message_kind::ReadReceipt{"m2"},
      message_kind::Reaction{"m3", "🎉", true},
      message_kind::EditMessage{"m4", "fixed"},
      message_kind::DeleteMessage{"m5"},
      message_kind::SetDisappearingTimer{0},
      message_kind::FileChunk{"att_9", 65'535, 2, "AQID"},
      message_kind::CallSignal{"call-1", CallSignalKind::IceCandidate, CallMediaKind::Video, std::nullopt,
                               R"({"candidate":"a"})"},
      message_kind::SpaceEvent{sample_space_event()},
  };
  for (const auto& kind : kinds) {
    const auto body = body_of(kind);
    const auto read = DecryptedMessageBody::from_json(body.to_json());
    // ASSERT leaves the test on a failed read, before *read below would touch a missing value. The
    // streamed message, with its error() call, is evaluated only on failure.
    ASSERT_TRUE(read) << body.to_json() << ": " << read.error().to_string();
    EXPECT_EQ(*read, body) << body.to_json();
  }
}

TEST(MessageBodyJson, KindsWriteOneMemberObjects) {
  // A false active is written out, unlike a false whole in a delivery receipt. The extra
  // parentheses keep the macro from splitting the braced values at their commas.
  EXPECT_EQ(json::to_compact<MessageKind>((message_kind::Reaction{"m3", "x", false})),
            R"({"reaction":{"target_msg_id":"m3","emoji":"x","active":false}})");
  EXPECT_EQ(json::to_compact<MessageKind>((
                message_kind::CallSignal{"c", CallSignalKind::Hangup, CallMediaKind::Audio, std::nullopt, std::nullopt})),
            R"({"call_signal":{"call_id":"c","signal_kind":"hangup","media":"audio","sdp":null,"candidate_json":null}})");
  // The event's fields sit beside its event_type tag, which is written first, and the emoji
  // appears as itself, not as an escape.
  EXPECT_EQ(json::to_compact<MessageKind>((message_kind::SpaceEvent{sample_space_event()})),
            R"({"space_event":{"event":{"event_type":"reaction","space_id":"spc_0123456789abcdef",)"
            R"("channel_id":"ch_0123456789ab","target_msg_id":"m1","actor_peer_id":"quor_0123456789abcdef01234567",)"
            R"("emoji":"👍","active":true,"timestamp_ms":5,"signature_b64":"c2ln"}}})");
}

// A receipt says when the message is here whole; one of the previous release
// has no such member and says nothing about a file, and its readers skip it.
TEST(MessageBodyJson, ADeliveryReceiptSaysWhetherTheMessageIsWhole) {
  EXPECT_EQ(json::to_compact<MessageKind>((message_kind::DeliveryReceipt{"m1", true})),
            R"({"delivery_receipt":{"ack_msg_id":"m1","whole":true}})");
  // An absent whole reads as false, here and in the array form below, where a trailing defaulted
  // field may be left out.
  EXPECT_EQ(json::from_text<MessageKind>(R"({"delivery_receipt":{"ack_msg_id":"m1"}})").value(),
            MessageKind(message_kind::DeliveryReceipt{"m1", false}));
  EXPECT_EQ(json::from_text<MessageKind>(R"({"delivery_receipt":["m1"]})").value(),
            MessageKind(message_kind::DeliveryReceipt{"m1", false}));
}

// A receipt's whole body, byte for byte: `whole` appears only when it says
// something, and a receipt written either way reads back the same.
TEST(MessageBodyJson, ReceiptBodiesAreWrittenByteForByte) {
  // Head and tail are the fixed parts of body_of's output, cut around the kind's value.
  constexpr std::string_view kHead = R"({"client_msg_id":"6f1c2a9e-0d1b-4c59-9e2f-1f0a3b4c5d6e","kind":)";
  constexpr std::string_view kTail =
      R"(,"text":"","sent_at_ms":1700000000000,"reply_to_msg_id":null,"attachment":null,"expires_at_ms":null})";
  const std::pair<MessageKind, std::string_view> cases[] = {
      {message_kind::DeliveryReceipt{"m1"}, R"({"delivery_receipt":{"ack_msg_id":"m1"}})"},
      {message_kind::DeliveryReceipt{"m1", true}, R"({"delivery_receipt":{"ack_msg_id":"m1","whole":true}})"},
      {message_kind::ReadReceipt{"m2"}, R"({"read_receipt":{"ack_msg_id":"m2"}})"},
  };
  for (const auto& [kind, kind_json] : cases) {
    const std::string expected = fmt::format("{}{}{}", kHead, kind_json, kTail);
    // Both directions are checked against literal text, since a round trip alone would pass if
    // writer and reader shared a mistake.
    EXPECT_EQ(body_of(kind).to_json(), expected);
    EXPECT_EQ(DecryptedMessageBody::from_json(expected).value(), body_of(kind)) << expected;
  }
  // The writer leaves out a false whole, but the reader must still accept one that is spelled out.
  EXPECT_EQ(json::from_text<MessageKind>(R"({"delivery_receipt":{"ack_msg_id":"m1","whole":false}})").value(),
            MessageKind(message_kind::DeliveryReceipt{"m1", false}));
}

TEST(MessageBodyJson, ReadsKindsStrictly) {
  struct Case {
    std::string kind;
    std::string expected;
  };
  // Columns count from 30, where the kind's value starts. For {"text":1} the brace is column 30,
  // the name 31 to 36 and the colon 37, so the 1 fails at 38. The second member after
  // delete_message is reported at 75, the end of its key, before its value is looked at. Unknown
  // fields are skipped, and fields may come as an array in declared order. 65536 is one above the
  // u16 maximum. An array that is too short names the full field count, defaulted ones included: 5
  // for call_signal.
  const Case cases[] = {
      {R"({"text":null})", "ok text"},
      {R"({"text":1})", "invalid type: integer `1`, expected unit at line 1 column 38"},
      {R"("reaction")", "invalid type: unit variant, expected struct variant at line 1 column 39"},
      {R"("Reaction")",
       "unknown variant `Reaction`, expected one of `text`, `delivery_receipt`, `read_receipt`, `reaction`, "
       "`edit_message`, `delete_message`, `set_disappearing_timer`, `file_chunk`, `call_signal`, `space_event`, "
       "`session_restart` at line 1 column 39"},
      {R"({"Reaction":{}})", "unknown variant `Reaction`, expected one of `text`, `delivery_receipt`, "
                             "`read_receipt`, `reaction`, `edit_message`, `delete_message`, "
                             "`set_disappearing_timer`, `file_chunk`, `call_signal`, `space_event`, "
                             "`session_restart` at line 1 column 40"},
      {R"({"delete_message":{"target_msg_id":"a"},"text":null})", "expected value at line 1 column 75"},
      {R"({})", "expected value at line 1 column 31"},
      {R"(7)", "expected value at line 1 column 30"},
      {R"({"reaction":{"target_msg_id":"a","emoji":"b","active":true,"zz":[1]}})", "ok reaction"},
      {R"({"reaction":["a","b",true]})", "ok reaction"},
      {R"({"session_restart":{}})", "ok session_restart"},
      {R"({"reaction":["a","b"]})",
       "invalid length 2, expected struct variant MessageKind::Reaction with 3 elements at line 1 column 50"},
      {R"({"reaction":{"target_msg_id":"a","emoji":"b"}})", "missing field `active` at line 1 column 74"},
      {R"({"reaction":{"target_msg_id":"a","emoji":"b","active":1}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 84"},
      {R"({"delete_message":{"target_msg_id":"a","target_msg_id":"b"}})",
       "duplicate field `target_msg_id` at line 1 column 83"},
      {R"({"delete_message":"a"})",
       "invalid type: string \"a\", expected struct variant MessageKind::DeleteMessage at line 1 column 50"},
      {R"({"file_chunk":{"attachment_id":"a","chunk_index":65536,"total_chunks":1,"data_b64":""}})",
       "invalid value: integer `65536`, expected u16 at line 1 column 83"},
      {R"({"set_disappearing_timer":{"ttl_secs":0}})", "ok set_disappearing_timer"},
      {R"({"set_disappearing_timer":{"ttl_secs":1.5}})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 70"},
      {R"({"call_signal":{"call_id":"c","signal_kind":"ice_candidate","media":"audio"}})", "ok call_signal"},
      {R"({"call_signal":["c",{"offer":null},"video"]})", "ok call_signal"},
      {R"({"call_signal":{"call_id":"c","signal_kind":"ICE_CANDIDATE","media":"audio"}})",
       "unknown variant `ICE_CANDIDATE`, expected one of `offer`, `answer`, `ice_candidate`, `reject`, `hangup`, "
       "`busy` at line 1 column 88"},
      {R"({"call_signal":{"call_id":"c","signal_kind":"candidate","media":"audio"}})",
       "unknown variant `candidate`, expected one of `offer`, `answer`, `ice_candidate`, `reject`, `hangup`, "
       "`busy` at line 1 column 84"},
      {R"({"call_signal":["c","offer"]})",
       "invalid length 2, expected struct variant MessageKind::CallSignal with 5 elements at line 1 column 57"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_outcome(with_kind(c.kind)), c.expected) << c.kind;
  }
}

TEST(MessageBodyJson, ReadsTheBodyStrictly) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // An object lacking several members reports the first in declared order: client_msg_id, not
  // text. The array form needs the four required members and may drop the three defaulted ones; an
  // eighth element is refused where it begins, in column 33. White space after the body passes,
  // but the x in column 61 does not. 9223372036854775808 is one more than an int64 can hold.
  const Case cases[] = {
      {R"({"client_msg_id":"m","kind":"text","text":"","sent_at_ms":1})", "ok text"},
      {R"({"client_msg_id":"m","kind":"text","text":"","sent_at_ms":1,"reply_to_msg_id":null,"attachment":null,)"
       R"("expires_at_ms":null,"extra":{"a":[1,2]}} )" "\n",
       "ok text"},
      {R"({"client_msg_id":"m","kind":"text","text":""})", "missing field `sent_at_ms` at line 1 column 45"},
      {R"({"kind":"text","sent_at_ms":1})", "missing field `client_msg_id` at line 1 column 30"},
      {R"({"client_msg_id":"m","kind":"text","text":"","sent_at_ms":1,"text":""})",
       "duplicate field `text` at line 1 column 66"},
      {R"({"client_msg_id":"m","kind":"text","text":"","sent_at_ms":1}x)", "trailing characters at line 1 column 61"},
      {R"(["m","text","",1])", "ok text"},
      {R"(["m","text","",1,null,null,null])", "ok text"},
      {R"(["m","text",""])", "invalid length 3, expected struct DecryptedMessageBody with 7 elements at line 1 column 15"},
      {R"(["m","text","",1,null,null,null,null])", "trailing characters at line 1 column 33"},
      {R"("m")", "invalid type: string \"m\", expected struct DecryptedMessageBody at line 1 column 3"},
      {R"({"client_msg_id":"m","kind":"text","text":"","sent_at_ms":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 77"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_outcome(c.text), c.expected) << c.text;
  }
}

TEST(MessageBodyJson, SpaceEventMustBeATaggedObject) {
  struct Case {
    std::string event;
    std::string expected;
  };
  // The first case puts event_type last, so the reader must find the tag wherever it stands before
  // it can tell which fields to expect. Once the tag is known, missing fields are judged by the
  // tagged event: a reaction with only space_id lacks channel_id first.
  const Case cases[] = {
      {R"({"space_id":"s","channel_id":"c","target_msg_id":"m","actor_peer_id":"p","emoji":"x","active":true,)"
       R"("timestamp_ms":1,"signature_b64":"","event_type":"reaction"})",
       "ok space_event"},
      {R"({"space_id":"s"})", "missing field `event_type`"},
      {R"({"event_type":"reaction","space_id":"s"})", "missing field `channel_id`"},
      {R"({"event_type":"commit","event_type":"commit"})", "duplicate field `event_type`"},
      {R"({"event_type":"Commit"})",
       "unknown variant `Commit`, expected one of `welcome`, `commit`, `message`, `reaction`, `edit_message`, "
       "`delete_message`, `file_chunk`, `huddle_signal`"},
      {R"({"event_type":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"("commit")", "invalid type: string \"commit\", expected internally tagged enum SpaceWireEvent"},
  };
  for (const auto& c : cases) {
    const auto text = with_kind(fmt::format(R"({{"space_event":{{"event":{}}}}})", c.event));
    const auto body = DecryptedMessageBody::from_json(text);
    // Only the message is compared, so the expected strings carry no position, unlike those for
    // read_outcome.
    const std::string got = body ? fmt::format("ok {}", kind_name(body->kind)) : body.error().message;
    EXPECT_EQ(got, c.expected) << c.event;
  }
  // Here the wrapper itself lacks its event, which fails before a tag is sought.
  const auto missing = DecryptedMessageBody::from_json(with_kind(R"({"space_event":{}})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `event`");
}

TEST(CallKindsJson, ReadFromParsedArguments) {
  // These values were parsed beforehand, so there is no text to point into and the last error
  // carries no line or column. An enum name may stand bare or as the one key of an object holding
  // null.
  EXPECT_EQ(json::from_value<CallSignalKind>(nlohmann::json("busy")).value(), CallSignalKind::Busy);
  EXPECT_EQ(json::from_value<CallMediaKind>(nlohmann::json::parse(R"({"video":null})")).value(), CallMediaKind::Video);
  EXPECT_EQ(json::from_value<CallMediaKind>(nlohmann::json("Audio")).error().to_string(),
            "unknown variant `Audio`, expected `audio` or `video`");
}

}  // namespace
}  // namespace quorvane::crypto
