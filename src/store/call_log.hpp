#pragma once
// The local call log: each call is kept as a local message of its
// conversation whose text is "::quorcall::" and a small JSON record. It is
// never sent, and the local search and reply previews hide it
// (message_text.hpp).

#include <cstdint>
#include <string_view>

#include "store/models.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// The proof protocol a call-log entry carries; no message from a peer has it.
inline constexpr std::string_view kCallLogProtocol = "WebRTC DTLS-SRTP + Signal Double Ratchet";

// Whether the message is an entry of this device's call log: the record's
// text, kept over "local" with the call-log proof. A peer's text that merely
// starts like one is an ordinary message.
bool is_local_call_log(const StoredMessage& message);

// Records one call: `direction` "incoming" gives an incoming entry, any other
// text an outgoing one; `media` exactly "video" is video, anything else audio;
// the outcome is stored as given. The entry is "delivered" over "local" (so
// it never waits to be sent) with a fixed proof. The peer is not looked up.
// Needs the unlocked vault.
StoreResult<StoredMessage> record_local_call_log(ChatVault& vault, std::string_view peer_id,
                                                 std::string_view direction, std::string_view media,
                                                 std::string_view outcome, std::uint64_t duration_secs);

}  // namespace quorvane::store
