#pragma once
// The envelope audit: one record per envelope that entered or left over a
// transport, the last 60 in memory only, listed newest first.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/guarded.hpp"
#include "common/clock.hpp"
#include "common/json/codec.hpp"
#include "crypto/envelope.hpp"

namespace quorvane::app {

inline constexpr std::size_t kEnvelopeAuditLimit = 60;
inline constexpr std::size_t kAuditPreviewBytes = 64;

struct EnvelopeAuditEntry {
  std::string id;
  std::string direction;  // "incoming" or "outgoing"
  std::string transport;  // "lan", "relay", "relay-ws" or "local"
  std::string from_peer_id;
  std::string to_peer_id;
  std::uint64_t payload_bytes = 0;  // length of the Base64 text, not of the payload
  std::string payload_preview_b64;
  std::int64_t timestamp_ms = 0;  // when it was recorded

  bool operator==(const EnvelopeAuditEntry&) const = default;
  static constexpr std::string_view json_name = "EnvelopeAuditEntry";
  static constexpr auto json_fields() {
    return std::tuple{json::field("id", &EnvelopeAuditEntry::id),
                      json::field("direction", &EnvelopeAuditEntry::direction),
                      json::field("transport", &EnvelopeAuditEntry::transport),
                      json::field("from_peer_id", &EnvelopeAuditEntry::from_peer_id),
                      json::field("to_peer_id", &EnvelopeAuditEntry::to_peer_id),
                      json::field("payload_bytes", &EnvelopeAuditEntry::payload_bytes),
                      json::field("payload_preview_b64", &EnvelopeAuditEntry::payload_preview_b64),
                      json::field("timestamp_ms", &EnvelopeAuditEntry::timestamp_ms)};
  }
};

using EnvelopeAudit = Guarded<std::deque<EnvelopeAuditEntry>>;

// The first 64 bytes of the Base64 text, with "…" when it was longer.
std::string audit_preview(std::string_view payload_b64);

// Records one envelope, dropping the oldest beyond the limit; a poisoned
// audit records nothing. Never fails.
void record_audit(EnvelopeAudit& audit, std::string_view direction, std::string_view transport,
                  const crypto::WireEnvelope& envelope, const Clock& clock = system_clock()) noexcept;

// The entries newest first; empty when the audit is poisoned.
std::vector<EnvelopeAuditEntry> list_audit_newest_first(EnvelopeAudit& audit);

}  // namespace quorvane::app
