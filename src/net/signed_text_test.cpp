/*
 * Pins the exact bytes of each signed text by comparing built strings with literals written out in
 * full. A changed label, separator, field order or number format fails here before it can break
 * signatures between peers. The expected side is never assembled from shared pieces, so a mistake
 * in the builders cannot repeat itself there.
 */
#include "net/signed_text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace quorvane::net {
namespace {

constexpr std::string_view kPeer = "quor_0123456789abcdef01234567";

TEST(SignedText, BuildsEachTextByteForByte) {
  // Zero, one and two ids show that the comma stands only between ids and that an empty list still
  // leaves the final colon.
  const std::vector<std::string> no_ids;
  const std::vector<std::string> one_id{"e1"};
  const std::vector<std::string> two_ids{"e1", "e2"};
  // Numbers sit at the ends of their types where a wrong width or sign would show: 4294967295 for
  // the 32-bit id, 65535 for the port and the lowest 64-bit timestamp.
  const std::pair<std::string, std::string> cases[] = {
      {ws_auth_text("bm9uY2U", kPeer), "Quorvane-WS-Auth-v1:bm9uY2U:quor_0123456789abcdef01234567"},
      {ack_text(kPeer, 1700000000000, no_ids), "Quorvane-Ack-v1:quor_0123456789abcdef01234567:1700000000000:"},
      {ack_text(kPeer, 5, one_id), "Quorvane-Ack-v1:quor_0123456789abcdef01234567:5:e1"},
      {ack_text(kPeer, 5, two_ids), "Quorvane-Ack-v1:quor_0123456789abcdef01234567:5:e1,e2"},
      {poll_text(kPeer, 0), "Quorvane-Poll-v1:quor_0123456789abcdef01234567:0"},
      {poll_text(kPeer, -42), "Quorvane-Poll-v1:quor_0123456789abcdef01234567:-42"},
      {envelope_submission_text("id-1", "quor_a", "quor_b", 1700000000123, "AAE+/w=="),
       "Quorvane-Envelope-v1:id-1:quor_a:quor_b:1700000000123:AAE+/w=="},
      {bundle_registration_text("n0nce", kPeer, 4294967295u),
       "Quorvane-Relay-Register-v1:n0nce:quor_0123456789abcdef01234567:4294967295"},
      {http_typing_text(kPeer, "quor_b", true, 7), "Quorvane-Typing-v1:quor_0123456789abcdef01234567:quor_b:true:7"},
      {http_typing_text(kPeer, "quor_b", false, 7), "Quorvane-Typing-v1:quor_0123456789abcdef01234567:quor_b:false:7"},
      {lan_beacon_text(kPeer, "Ada: Laptop", 65535, std::numeric_limits<std::int64_t>::min()),
       "Quorvane-LAN-Beacon-v1:quor_0123456789abcdef01234567:Ada: Laptop:65535:-9223372036854775808"},
      {lan_beacon_text(kPeer, "", 0, 1), "Quorvane-LAN-Beacon-v1:quor_0123456789abcdef01234567::0:1"},
      // Values go in untouched: no trimming, escaping or case change.
      {ws_auth_text(" A:b\n", "QUOR_X"), "Quorvane-WS-Auth-v1: A:b\n:QUOR_X"},
      {lan_beacon_text(kPeer, "Zoë ☕", 8080, 1), "Quorvane-LAN-Beacon-v1:quor_0123456789abcdef01234567:Zoë ☕:8080:1"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports every text that differs.
  for (const auto& [built, expected] : cases) {
    EXPECT_EQ(built, expected);
  }
}

}  // namespace
}  // namespace quorvane::net
