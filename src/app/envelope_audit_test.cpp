// The envelope audit: preview cut at 64 bytes, sizes of the Base64 text,
// the bound of 60, newest first, and nothing recorded when poisoned.

#include <gtest/gtest.h>

#include "app/envelope_audit.hpp"

namespace quorvane::app {
namespace {

// The send time is fixed at 5, far from the test clock, so an entry stamped with it would stand
// out.
crypto::WireEnvelope envelope(std::string id, std::string payload_b64) {
  return crypto::WireEnvelope{
      .id = std::move(id), .from_peer_id = "quor_a", .to_peer_id = "quor_b", .sent_at_ms = 5, .payload_b64 = std::move(payload_b64)};
}

TEST(EnvelopeAudit, PreviewAndSizeComeFromTheBase64Text) {
  const std::string b64_64(64, 'Q');
  // The cases sit at the edges of the cut: empty, exactly 64 bytes, which stays whole, and 65,
  // where the final R gives way to the ellipsis.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {b64_64, b64_64},
      {b64_64 + "R", b64_64 + "\u2026"},
  };
  ManualClock clock(1'700'000'000'123);
  for (const auto& [payload, preview] : cases) {
    EnvelopeAudit audit;
    record_audit(audit, "outgoing", "relay-ws", envelope("e1", payload), clock);
    const auto entries = list_audit_newest_first(audit);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].payload_preview_b64, preview);
    // The size is that of the whole text: 65 in the last case, though its preview keeps only 64 of
    // those bytes.
    EXPECT_EQ(entries[0].payload_bytes, payload.size());
    EXPECT_EQ(entries[0].timestamp_ms, 1'700'000'000'123);
  }
  EnvelopeAudit audit;
  record_audit(audit, "incoming", "lan", envelope("e9", "AAAA"), clock);
  // Pins the names and order of the JSON fields; AAAA counts as 4 although it decodes to three
  // bytes.
  EXPECT_EQ(json::to_compact(list_audit_newest_first(audit)),
            R"([{"id":"e9","direction":"incoming","transport":"lan","from_peer_id":"quor_a","to_peer_id":"quor_b",)"
            R"("payload_bytes":4,"payload_preview_b64":"AAAA","timestamp_ms":1700000000123}])");
}

TEST(EnvelopeAudit, KeepsTheLast60NewestFirst) {
  EnvelopeAudit audit;
  // One more than the limit, so recording 61 pushes out 1 and leaves 61 down to 2.
  for (int i = 1; i <= 61; ++i) {
    record_audit(audit, "incoming", "relay", envelope(std::to_string(i), "AA=="));
  }
  const auto entries = list_audit_newest_first(audit);
  ASSERT_EQ(entries.size(), kEnvelopeAuditLimit);
  EXPECT_EQ(entries.front().id, "61");
  EXPECT_EQ(entries.back().id, "2");
}

TEST(EnvelopeAudit, PoisonedAuditRecordsAndListsNothing) {
  EnvelopeAudit audit;
  record_audit(audit, "incoming", "relay", envelope("kept", "AA=="));
  try {
    // The guard needs a name to live until the throw: its destruction during unwinding is what
    // poisons the audit.
    auto held = audit.lock();
    throw std::logic_error("holder failed");
  } catch (const std::logic_error&) {
  }
  record_audit(audit, "incoming", "relay", envelope("lost", "AA=="));
  // Even the entry stored before the failure is no longer listed, as the lock yields no value.
  EXPECT_TRUE(list_audit_newest_first(audit).empty());
}

}  // namespace
}  // namespace quorvane::app
