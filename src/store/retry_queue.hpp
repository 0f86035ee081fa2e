#pragma once
// The retry queue: outgoing direct messages nothing has delivered yet
// ("encrypted_local" or "failed", not deleted, not to oneself, contact not
// blocked, not found too long to ever travel), and a fresh encryption of one
// of them for another attempt. The queue is a view of `messages`, not a
// table; nothing here changes a delivery state but that of a message too
// long to ever travel.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/raw_attachment_send.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

struct PendingOutgoingDm {
  std::string peer_id;
  std::string message_id;

  bool operator==(const PendingOutgoingDm&) const = default;
};

// Up to `limit` queued messages, the oldest of each peer first and the
// peers taking turns (each one's oldest, oldest first, then each one's
// second, ...), so one peer's backlog never holds back another's. Messages
// to `left_out` peers are not listed. Needs the unlocked vault.
StoreResult<std::vector<PendingOutgoingDm>> list_pending_outgoing_dms(ChatVault& vault, std::uint32_t limit,
                                                                      std::span<const std::string> left_out = {});
// The same for one conversation, oldest first.
StoreResult<std::vector<PendingOutgoingDm>> list_pending_outgoing_dms_to(ChatVault& vault, std::string_view peer_id,
                                                                         std::uint32_t limit);

// True while the outgoing message `message_id` to `peer_id` waits for a road:
// a change to it goes out only after it. Blocked contacts and deletions as
// above are not asked about. Needs no key material.
StoreResult<bool> awaits_delivery(ChatVault& vault, std::string_view peer_id, std::string_view message_id);

// The envelopes to send again for the stored outgoing message `message_id`
// of the conversation: the one kept from its sealing, else one sealed now
// (under the message's id, with the same text, time and attachment; kept
// while the message waits and shown by its proof) when the peer has room
// for it, else none; and after it the chunks of its attachment no road
// confirmed yet, as `chunk_envelopes_to_send` gives them. The message is
// found by its id however old it is (expired ones are purged first).
// Refused for Note to Self and for an id that is not an outgoing, undeleted
// message of the conversation. A message whose envelope cannot fit what a
// relay takes (kept so by an older build, or too long to seal) is refused
// with `message_too_long`, reads failed and leaves the queue for good.
// Needs the unlocked vault.
StoreResult<OutgoingDmWithChunks> reencrypt_dm_with_chunks_for_retry(ChatVault& vault, std::string_view peer_id,
                                                                     std::string_view message_id);

// Whether the outgoing message `message_id` to `peer_id`, while it waits for
// a road, still fits one envelope once sealed with `text` for its text (and
// with its inline file, as it goes); true for a message that no longer waits,
// whose text travels in an edit of its own. Needs the unlocked vault.
StoreResult<bool> fits_when_sealed_with_text(ChatVault& vault, std::string_view peer_id, std::string_view message_id,
                                             std::string_view text);

}  // namespace quorvane::store
