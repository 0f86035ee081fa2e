/*
 * Pins the JSON text of the relay, LAN and polling bodies in both directions. Writers are checked
 * by comparing their compact text with a literal, so member order and the writing of defaulted
 * members are part of what is fixed here. Readers are checked through `outcome`, which folds
 * success and failure into one string, so a bad text can stand beside its exact message. The two
 * sample texts, for a health report and a beacon, are in the writer's own order and serve both as
 * reader input and as expected output.
 */
#include "net/relay_bodies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/lan_bodies.hpp"
#include "net/polling_bodies.hpp"

namespace quorvane::net {
namespace {

// Yields "ok" or the bare message, without the line and column that `to_string()` appends, so an
// expectation does not depend on where in the text the reader stopped.
template <class T>
std::string outcome(std::string_view text) {
  auto read = json::from_text<T>(text);
  return read ? "ok" : read.error().message;
}

// The last count is 2^64 - 1, the largest u64: a reader that went through a double or a signed
// integer could not return it intact. Keep the members in declaration order and free of white
// space, since written text is compared with this too.
constexpr std::string_view kHealth =
    R"({"service":"quorvane-relay","version":"1.2.0","zero_knowledge":true,"transport":"http-sync",)"
    R"("token_required":true,"registered_peers":3,"online_connections":2,"queued_envelopes":18446744073709551615})";

TEST(RelayBodies, WritersUseDeclarationOrderAndWriteDefaultedMembers) {
  EXPECT_EQ(json::to_compact(ChallengeRequest{"quor_a"}), R"({"peer_id":"quor_a"})");
  // The negative time shows that this member is signed and is not clamped at zero.
  EXPECT_EQ(json::to_compact(ChallengeResponse{"c-1", "bm9uY2U", -5}),
            R"({"challenge_id":"c-1","nonce_b64":"bm9uY2U","expires_at_ms":-5})");
  EXPECT_EQ(json::to_compact(SendEnvelopeResponse{"e1", true, false}),
            R"({"envelope_id":"e1","delivered_live":true,"queued_offline":false})");
  EXPECT_EQ(json::to_compact(std::vector<DirectoryPeerEntry>{}), "[]");
  EXPECT_EQ(json::to_compact(std::vector<DirectoryPeerEntry>{{"quor_a", "Ada", true, 7}}),
            R"([{"peer_id":"quor_a","display_name":"Ada","online":true,"updated_at_ms":7}])");
  // Only the two strings are set, so the expected text shows the struct's own initial values:
  // "websocket", false flags and zero counts are written out, not left out.
  RelayHealthResponse health;
  health.service = "s";
  health.version = "v";
  EXPECT_EQ(json::to_compact(health),
            R"({"service":"s","version":"v","zero_knowledge":false,"transport":"websocket",)"
            R"("token_required":false,"registered_peers":0,"online_connections":0,"queued_envelopes":0})");
}

TEST(RelayBodies, HealthReaderDefaultsTransportAndTokenFlagOnly) {
  auto full = json::from_text<RelayHealthResponse>(kHealth);
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->transport, "http-sync");
  EXPECT_TRUE(full->token_required);
  EXPECT_EQ(full->queued_envelopes, 18446744073709551615u);
  EXPECT_EQ(json::to_compact(*full), kHealth);

  // Leaves out just `transport` and `token_required`. The other members come in another order,
  // with spaces around the object and an unknown member holding a nested value, none of which may
  // disturb the read.
  auto sparse = json::from_text<RelayHealthResponse>(
      R"( {"queued_envelopes":0,"online_connections":1,"registered_peers":2,"zero_knowledge":true,)"
      R"("version":"v","service":"s","future_field":{"x":[1,2]}} )");
  ASSERT_TRUE(sparse) << sparse.error().to_string();
  EXPECT_EQ(sparse->transport, default_transport_kind());
  // The literal is checked beside `default_transport_kind()`, so a change to that function's
  // result fails here instead of passing unnoticed.
  EXPECT_EQ(sparse->transport, "websocket");
  EXPECT_FALSE(sparse->token_required);
  EXPECT_EQ(sparse->registered_peers, 2u);
}

TEST(RelayBodies, ReadersRefuseMalformedBodies) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The first text also lacks `transport` and `token_required`, yet the complaint is about
  // `registered_peers`, because those two have defaults. A default covers a missing member only:
  // an explicit null is refused. The last two rows differ in what follows the object: white space
  // is accepted, a second value is not.
  const Case health_cases[] = {
      {R"({"service":"s","version":"v","zero_knowledge":true,"online_connections":1,"queued_envelopes":0})",
       "missing field `registered_peers`"},
      {R"({"service":"s","version":"v","zero_knowledge":true,"transport":null,"registered_peers":0,)"
       R"("online_connections":1,"queued_envelopes":0})",
       "invalid type: null, expected a string"},
      {R"({"service":"s","version":"v","zero_knowledge":true,"registered_peers":-1,)"
       R"("online_connections":1,"queued_envelopes":0})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"service":"s","service":"t","version":"v","zero_knowledge":true,"registered_peers":1,)"
       R"("online_connections":1,"queued_envelopes":0})",
       "duplicate field `service`"},
      {R"({"service":"s","version":"v","zero_knowledge":"yes","registered_peers":1,)"
       R"("online_connections":1,"queued_envelopes":0})",
       "invalid type: string \"yes\", expected a boolean"},
      {std::string(kHealth) + " {}", "trailing characters"},
      {std::string(kHealth) + "\n\t ", "ok"},
  };
  for (const auto& c : health_cases) {
    EXPECT_EQ(outcome<RelayHealthResponse>(c.text), c.expected) << c.text;
  }
  EXPECT_EQ(outcome<ChallengeResponse>(R"({"challenge_id":"c","nonce_b64":"n","expires_at_ms":1.5})"),
            "invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(outcome<ChallengeResponse>(R"({"challenge_id":"c","nonce_b64":"n"})"),
            "missing field `expires_at_ms`");
  // This is 2^63, one more than the largest i64. It is still an integer, so the message speaks of
  // an invalid value, whereas 1.5 above is an invalid type.
  EXPECT_EQ(outcome<ChallengeResponse>(R"({"challenge_id":"c","nonce_b64":"n","expires_at_ms":9223372036854775808})"),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(outcome<ChallengeRequest>(R"({"peer_id":1})"), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(outcome<SendEnvelopeResponse>(R"({"envelope_id":"e","delivered_live":true})"),
            "missing field `queued_offline`");
  EXPECT_EQ(outcome<std::vector<DirectoryPeerEntry>>("[]"), "ok");
  EXPECT_EQ(outcome<std::vector<DirectoryPeerEntry>>(R"([{"peer_id":"p","display_name":"d","online":false}])"),
            "missing field `updated_at_ms`");
  // A lone object is not taken as a list of one entry.
  EXPECT_EQ(outcome<std::vector<DirectoryPeerEntry>>(R"({"peer_id":"p"})"),
            "invalid type: map, expected a sequence");
}

constexpr std::string_view kBeacon =
    R"({"version":1,"peer_id":"quor_a","display_name":"Ada: Laptop","ik_sign_pub_b64":"k1",)"
    R"("ik_dh_pub_b64":"k2","http_port":8080,"timestamp_ms":-1,"signature_b64":"s"})";

TEST(LanBodies, BeaconRoundTripsAndEnforcesIntegerWidths) {
  auto beacon = json::from_text<LanBeacon>(kBeacon);
  ASSERT_TRUE(beacon) << beacon.error().to_string();
  EXPECT_EQ(beacon->display_name, "Ada: Laptop");
  EXPECT_EQ(json::to_compact(*beacon), kBeacon);

  // Returns the sample with the first occurrence of `from` replaced. `from` must occur in it:
  // otherwise `find` gives npos and `replace` throws `std::out_of_range`.
  auto with = [](std::string_view from, std::string_view to) {
    std::string text(kBeacon);
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // A u16 ends at 65535 and a u8 at 255, so 70000 and 256 must be refused rather than wrapped; 256
  // cut to eight bits would read as version 0.
  EXPECT_EQ(outcome<LanBeacon>(with(R"("http_port":8080)", R"("http_port":70000)")),
            "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(outcome<LanBeacon>(with(R"("version":1)", R"("version":256)")),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(outcome<LanBeacon>(with(R"("version":1)", R"("version":2)")), "ok");  // the checker refuses it
  // The comma is removed along with the member, so the remaining text is still valid JSON and the
  // error is about the missing field, not the syntax.
  EXPECT_EQ(outcome<LanBeacon>(with(R"("version":1,)", "")), "missing field `version`");
  EXPECT_EQ(outcome<LanBeacon>(with(R"("http_port":8080)", R"("http_port":-1)")),
            "invalid value: integer `-1`, expected u16");

  EXPECT_EQ(json::to_compact(std::vector<LanPeerInfo>{{"quor_a", "Ada", "http://127.0.0.1:9000", 5}}),
            R"([{"peer_id":"quor_a","display_name":"Ada","endpoint_url":"http://127.0.0.1:9000","last_seen_ms":5}])");
}

TEST(PollingBodies, WritersUseDeclarationOrder) {
  EXPECT_EQ(json::to_compact(PollInboxRequest{"quor_a", "k1", "k2", 9, "s"}),
            R"({"peer_id":"quor_a","ik_sign_pub_b64":"k1","ik_dh_pub_b64":"k2","timestamp_ms":9,"signature_b64":"s"})");
  // The empty braces are the id list, which is written as `[]` and not dropped.
  EXPECT_EQ(json::to_compact(AckEnvelopesRequest{"quor_a", "k1", "k2", 9, {}, "s"}),
            R"({"peer_id":"quor_a","ik_sign_pub_b64":"k1","ik_dh_pub_b64":"k2","timestamp_ms":9,)"
            R"("envelope_ids":[],"signature_b64":"s"})");
  EXPECT_EQ(json::to_compact(HttpTypingRequest{"quor_a", "k1", "k2", "quor_b", true, 9, "s"}),
            R"({"peer_id":"quor_a","ik_sign_pub_b64":"k1","ik_dh_pub_b64":"k2","to_peer_id":"quor_b",)"
            R"("is_typing":true,"timestamp_ms":9,"signature_b64":"s"})");
}

}  // namespace
}  // namespace quorvane::net
