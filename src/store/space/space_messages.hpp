#pragma once
// Channel messages: posting one (sealed once under the workspace's current
// epoch with the local sender chain, then fanned out), storing rows, and
// reading a channel or a thread back for the page. Huddle signals travel
// the same way and are never stored.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/attachment.hpp"
#include "crypto/group/wire_event.hpp"
#include "store/raw_attachment_send.hpp"
#include "store/space/space_models.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store::space {

struct OutgoingSpaceMessage {
  StoredSpaceMessage message{};
  std::vector<OutgoingSpaceEnvelope> envelopes{};
  // A file's signed chunks, wrapped for nobody yet: each member's go out
  // after that member's message envelope, one member at a time, so a post
  // never holds every member's copy of the file at once.
  std::vector<crypto::group::SpaceWireEvent> file_chunks{};
};

// The thread a message is filed under: an empty root names none, so the
// message is top-level.
std::optional<std::string> thread_root_of(std::optional<std::string> root);

// Posts the trimmed text (with an optional attachment descriptor) to the
// channel or, with a root id, to a thread. A member or guest may not post
// top-level in a `moderators_and_above` channel. The epoch state is saved
// advanced before the row is written; the writes land together. Needs the
// unlocked vault.
StoreResult<OutgoingSpaceMessage> encrypt_outgoing_space_message_with_attachment(
    ChatVault& vault, std::string_view space_id, std::string_view channel_id,
    std::optional<std::string> thread_root_id, std::string_view text,
    std::optional<crypto::AttachmentPayload> attachment, std::string_view transport);

// Stores the file sealed, posts the message naming it and signs one
// `file_chunk` event per chunk into `file_chunks` (wrapped by the caller,
// member by member, with `wrap_space_events_for_peer`).
StoreResult<OutgoingSpaceMessage> encrypt_outgoing_space_with_raw_attachment(
    ChatVault& vault, std::string_view space_id, std::string_view channel_id,
    std::optional<std::string> thread_root_id, std::string_view text, std::optional<RawAttachmentInput> attachment,
    std::string_view transport);

// One signed `file_chunk` event per chunk of the file `attachment_id`, in
// order. Needs the unlocked vault.
StoreResult<std::vector<crypto::group::SpaceWireEvent>> sign_space_file_chunks(
    ChatVault& vault, std::string_view space_id, std::string_view attachment_id,
    std::span<const std::vector<std::uint8_t>> chunks);

// Writes the row (text sealed under "space_msg:{id}:{space}:{channel}");
// true when it was new, false when a row already has the id (left as it
// was). Needs the unlocked vault.
StoreResult<bool> insert_space_message(ChatVault& vault, const StoredSpaceMessage& message);

// Records the label a delivery attempt achieved; 0 rows for an unknown id.
StoreResult<std::uint64_t> update_space_message_transport(ChatVault& vault, std::string_view message_id,
                                                          std::string_view transport);

// The channel's newest top-level messages, at most `limit`, the oldest of
// them first; with `before`, the newest of those older than that message of
// the channel (none when the channel holds no such message). Expired
// messages are purged first. One unreadable row fails the listing.
StoreResult<std::vector<StoredSpaceMessage>> list_space_messages(ChatVault& vault, std::string_view space_id,
                                                                 std::string_view channel_id, std::uint32_t limit,
                                                                 std::optional<std::string_view> before = std::nullopt);
// The channel's first top-level messages, at most `limit`, oldest first.
StoreResult<std::vector<StoredSpaceMessage>> list_oldest_space_messages(ChatVault& vault, std::string_view space_id,
                                                                        std::string_view channel_id,
                                                                        std::uint32_t limit);
// The newest replies of one thread, at most `limit`, the oldest of them
// first; with `before`, those older than that reply of the thread.
StoreResult<std::vector<StoredSpaceMessage>> list_thread_replies(ChatVault& vault, std::string_view space_id,
                                                                 std::string_view channel_id,
                                                                 std::string_view thread_root_id, std::uint32_t limit,
                                                                 std::optional<std::string_view> before = std::nullopt);

// Signs a huddle signal and wraps it for the target alone (an empty list
// when that fails) or for every member. Needs a member row.
StoreResult<std::vector<OutgoingSpaceEnvelope>> encrypt_space_huddle_signal(
    ChatVault& vault, std::string_view space_id, std::string_view channel_id,
    std::optional<std::string> target_peer_id, HuddleSignalKind kind, bool muted, std::optional<std::string> sdp,
    std::optional<std::string> candidate_json);

}  // namespace quorvane::store::space
