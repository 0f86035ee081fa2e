#pragma once
// The reading side of the `messages` table: one row becomes the page's
// `StoredMessage` with its text opened and its reply preview, attachment,
// reactions and star filled in. Every reader of message rows (conversation
// list, a contact's newest message, search, forwarding) goes through
// `read_message_row`, so a row reads the same everywhere.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"
#include "store/models.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// The thirteen columns `read_message_row` expects, in its order; select
// them as "SELECT " + kMessageRowColumns + " FROM messages ...".
inline constexpr std::string_view kMessageRowColumns =
    "id, peer_id, direction, body_ciphertext, sent_at_ms, delivery_state, transport, proof_json, "
    "reply_to_msg_id, attachment_id, edited_at_ms, expires_at_ms, is_deleted";

// Longest reply preview, in Unicode scalar values.
inline constexpr std::size_t kReplyPreviewScalars = 90;
// The preview of a reply whose target was deleted.
inline constexpr std::string_view kDeletedReplyPreview = "[silindi]";

// "msg:{message id}:{peer id}": binds a sealed message text to its row.
std::string message_associated_data(std::string_view message_id, std::string_view peer_id);

// The current row of `row` (columns as `kMessageRowColumns`) as a message.
// A deleted row reads with the empty text, no attachment and no star, and
// keeps its reactions. Fails with `Crypto` when the text does not open,
// `Serialization` when the proof does not read, and with the errors of the
// preview, attachment and reaction look-ups. Needs the unlocked vault.
StoreResult<StoredMessage> read_message_row(ChatVault& vault, const sqlite::Statement& row);

// An own message as its row stands, with the attachment id the row names
// (the message's meta is absent when that attachment is gone).
struct OutgoingRow {
  StoredMessage message;
  std::optional<std::string> attachment_id;
};

// The own, undeleted message `message_id` of the conversation with
// `peer_id`; none when there is no such message. Needs the unlocked vault.
StoreResult<std::optional<OutgoingRow>> find_live_outgoing_message(ChatVault& vault, std::string_view peer_id,
                                                                   std::string_view message_id);

// The short quotation of a message of the same conversation: none when the
// conversation has no such message, "[silindi]" when it was deleted, else
// its display text cut after 90 characters. Needs the unlocked vault.
StoreResult<std::optional<std::string>> load_dm_reply_preview(ChatVault& vault, std::string_view peer_id,
                                                              std::string_view target_message_id);

// The reactions on a message ("dm" or "space" scope), one summary per emoji
// in the byte order of the emoji texts, each listing its peers oldest first.
// Needs the unlocked vault (to know which reactions are the user's own).
StoreResult<std::vector<ReactionSummary>> load_reactions(ChatVault& vault, std::string_view scope,
                                                         std::string_view message_id);

}  // namespace quorvane::store
