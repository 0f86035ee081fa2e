// Call signals and the local call log, through the dispatcher.

#include <gtest/gtest.h>

#include "app/commands/conversation_testkit.hpp"
#include "store/contact_flags.hpp"

namespace quorvane::app {
namespace {

using testing::Json;
using CallCommands = testing::ConversationTest;

// Each entry must come back as the marker prefix followed by JSON with its keys in alphabetical
// order.
TEST_F(CallCommands, CallLogEntriesAreLocalAndDelivered) {
  struct Case {
    std::string direction, media, outcome;
    std::uint64_t duration;
    std::string want_direction, want_text;
  };
  // The second case pins exact matching: Incoming is stored as outgoing and VIDEO as audio,
  // without an error. The third sends the largest unsigned 64-bit duration and expects every digit
  // back.
  const Case cases[] = {
      {"incoming", "video", "completed", 75, "incoming",
       R"(::quorcall::{"duration":75,"media":"video","outcome":"completed"})"},
      {"Incoming", "VIDEO", "missed", 0, "outgoing", R"(::quorcall::{"duration":0,"media":"audio","outcome":"missed"})"},
      {"outgoing", "audio", "declined", 18446744073709551615u, "outgoing",
       R"(::quorcall::{"duration":18446744073709551615,"media":"audio","outcome":"declined"})"},
  };
  for (const auto& c : cases) {
    const Json entry = value("record_call_log", {{"peerId", bob_id_},
                                                 {"direction", c.direction},
                                                 {"media", c.media},
                                                 {"outcome", c.outcome},
                                                 {"durationSecs", c.duration}});
    EXPECT_EQ(entry["direction"], c.want_direction) << c.direction;
    EXPECT_EQ(entry["text"], c.want_text);
    EXPECT_EQ(entry["delivery_state"], "delivered");
    EXPECT_EQ(entry["transport"], "local");
    EXPECT_EQ(entry["proof"]["dh_pub_short"], "dtls-srtp");
    // Comparing with the last listed message shows that the entry was stored and not merely
    // returned.
    EXPECT_EQ(messages_with(bob_id_).back(), entry);
  }
  EXPECT_TRUE(audited_transports().empty());
  EXPECT_TRUE(events().empty());
}

// Each case changes one thing in the same offer, so the refusal can only come from that change.
TEST_F(CallCommands, SignalsThatCannotLeaveAreRefused) {
  const Json offer = {{"peerId", bob_id_}, {"callId", "c1"}, {"signalKind", "offer"}, {"media", "video"},
                      {"sdp", "v=0"}};
  // This text is answered after sealing has succeeded, so the unchanged offer is known to be well
  // formed. It has no candidateJson, which shows that the key may be left out.
  EXPECT_EQ(error("send_call_signal", offer), "Unable to reach peer for encrypted call signaling");

  Json to_self = offer;
  to_self["peerId"] = alice_id_;
  EXPECT_EQ(error("send_call_signal", to_self),
            "invalid workspace operation: Cannot initiate a call to local Note to Self");

  // Only the start of the text is compared; the reason after the colon comes from the codec.
  Json bad_kind = offer;
  bad_kind["signalKind"] = "ring";
  EXPECT_TRUE(error("send_call_signal", bad_kind).starts_with("invalid args `signalKind` for command `send_call_signal`: "));
  Json bad_media = offer;
  bad_media["media"] = "Audio";
  EXPECT_TRUE(error("send_call_signal", bad_media).starts_with("invalid args `media` for command `send_call_signal`: "));

  // Blocking comes last because it changes the vault, and would otherwise get in the way of the
  // refusals checked above.
  ASSERT_TRUE(alice_vault([&](store::ChatVault& vault) { return store::set_contact_blocked(vault, bob_id_, true); }));
  EXPECT_EQ(error("send_call_signal", offer), "permission denied: Unblock this contact before calling");
  EXPECT_TRUE(messages_with(bob_id_).empty());
}

}  // namespace
}  // namespace quorvane::app
