/*
 * Each recorded envelope becomes one entry at the back of a shared deque, and the listing copies
 * that deque in reverse, so insertion order alone decides what is newest.
 */
#include "app/envelope_audit.hpp"

namespace quorvane::app {

std::string audit_preview(std::string_view payload_b64) {
  if (payload_b64.size() <= kAuditPreviewBytes) {
    return std::string(payload_b64);
  }
  std::string preview(payload_b64.substr(0, kAuditPreviewBytes));
  preview += "\u2026";
  return preview;
}

void record_audit(EnvelopeAudit& audit, std::string_view direction, std::string_view transport,
                  const crypto::WireEnvelope& envelope, const Clock& clock) noexcept {
  // An exception thrown while the guard is held poisons the audit before the catch swallows it, so
  // later calls record nothing.
  try {
    // Built before the lock is taken, so copying the strings holds nobody up.
    EnvelopeAuditEntry entry{.id = envelope.id,
                             .direction = std::string(direction),
                             .transport = std::string(transport),
                             .from_peer_id = envelope.from_peer_id,
                             .to_peer_id = envelope.to_peer_id,
                             .payload_bytes = envelope.payload_b64.size(),
                             .payload_preview_b64 = audit_preview(envelope.payload_b64),
                             .timestamp_ms = clock.now_ms()};
    if (auto entries = audit.lock()) {
      // Dropping first keeps the size within the limit: at 60 entries the oldest goes and the new
      // one makes 60 again.
      if ((*entries)->size() >= kEnvelopeAuditLimit) {
        (*entries)->pop_front();
      }
      (*entries)->push_back(std::move(entry));
    }
  } catch (...) {
  }
}

std::vector<EnvelopeAuditEntry> list_audit_newest_first(EnvelopeAudit& audit) {
  std::vector<EnvelopeAuditEntry> out;
  if (auto entries = audit.lock()) {
    out.assign((*entries)->rbegin(), (*entries)->rend());
  }
  return out;
}

}  // namespace quorvane::app
