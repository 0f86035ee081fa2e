/*
 * Makes the user's own edits, deletions and reactions on a direct conversation and hands back the
 * control envelope that tells the peer. The three public functions share one path: take the
 * unlocked key material, check the target row or current state, write to the vault, then call
 * encrypt_dm_control_kind. Because the write precedes the envelope, checks that must leave the
 * message untouched have to come before the write. Errors pass through StoreResult, so a failed
 * step ends the call with that step's error.
 */
#include "store/message_changes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "common/text.hpp"
#include "store/incoming_changes.hpp"
#include "store/message_rewrites.hpp"
#include "store/message_size.hpp"
#include "store/message_stars.hpp"
#include "store/models.hpp"
#include "store/outgoing_messages.hpp"
#include "store/retry_queue.hpp"
#include "store/row_reader.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {
namespace {

bool is_outgoing(std::string_view direction) { return direction == to_text(MessageDirection::Outgoing); }

// One row of the two-column queries given to read_ownership: column 0 is the direction, column 1
// the attachment id or NULL. Any query passed there must keep that column order.
struct OwnershipRow {
  std::string direction;
  std::optional<std::string> attachment_id;
};

// The direction and attachment of a message of the conversation; none when
// the query finds no row.
StoreResult<std::optional<OwnershipRow>> read_ownership(ChatVault& vault, std::string_view query,
                                                        std::string_view message_id, std::string_view peer_id) {
  return sql::query_optional(
      vault.connection(), query,
      [](RowReader& columns) { return OwnershipRow{columns.text(0), columns.optional_text(1)}; }, message_id, peer_id);
}

// Matches the emoji by exact text, so the caller has to pass it already trimmed. Rows of the
// 'space' scope with the same message id do not count.
StoreResult<bool> has_own_reaction(ChatVault& vault, std::string_view message_id, std::string_view local_peer_id,
                                   std::string_view emoji) {
  return sql::exists(vault.connection(),
                     "SELECT 1 FROM message_reactions WHERE scope = 'dm' AND message_id = ?1 "
                     "AND peer_id = ?2 AND emoji = ?3",
                     message_id, local_peer_id, emoji);
}

// The edit's body as it will travel, measured with the message's own id in
// place of the fresh one (both are UUID texts of one length).
bool edit_fits_one_envelope(ChatVault& vault, std::string_view message_id, const std::string& new_text) {
  // The id appears twice, as the envelope's own id and as the edit's target, and the new text sits
  // inside the kind while the plain text field stays empty. All of these add to the measured size,
  // so the body must mirror what edit_dm_message later sends.
  const crypto::DecryptedMessageBody body{
      .client_msg_id = std::string(message_id),
      .kind = crypto::message_kind::EditMessage{std::string(message_id), new_text},
      .text = {},
      .sent_at_ms = vault.clock().now_ms(),
      .reply_to_msg_id = std::nullopt,
      .attachment = std::nullopt,
      .expires_at_ms = std::nullopt};
  return fits_one_envelope(body);
}

}  // namespace

StoreResult<crypto::WireEnvelope> edit_dm_message(ChatVault& vault, std::string_view peer_id,
                                                  std::string_view message_id, std::string_view new_text) {
  std::string trimmed = text::trim(new_text);
  if (trimmed.empty()) {
    return std::unexpected(invalid("Edited text cannot be empty"));
  }
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // The NULL fills the attachment column that the shared row reader expects; an edit has no use
  // for it. Filtering on is_deleted makes a tombstone look like a missing message.
  auto target = read_ownership(vault,
                               "SELECT direction, NULL FROM messages WHERE id = ?1 AND peer_id = ?2 AND is_deleted = 0",
                               message_id, peer_id);
  if (!target) {
    return std::unexpected(std::move(target.error()));
  }
  // No row and an incoming row give the same error, so the caller does not learn which of the two
  // it was.
  if (!*target || !is_outgoing((*target)->direction)) {
    return std::unexpected(permission_denied("You can only edit your own messages"));
  }
  // The edit travels in one envelope, and a message still waiting is sealed
  // with its new text (and its inline file) when a road comes: a text that
  // cannot go either way is refused before the message changes. To oneself
  // nothing travels.
  if (peer_id != (*material)->peer_id) {
    // Covers the message itself being sealed later with the longer text; the check after it covers
    // the edit envelope. Either one failing gives message_too_long.
    auto waiting_fits = fits_when_sealed_with_text(vault, peer_id, message_id, trimmed);
    if (!waiting_fits) {
      return std::unexpected(std::move(waiting_fits.error()));
    }
    if (!*waiting_fits || !edit_fits_one_envelope(vault, message_id, trimmed)) {
      return std::unexpected(message_too_long());
    }
  }
  if (auto written = rewrite_message_text(vault, (*material)->vault_key, message_id, peer_id, trimmed); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // The text is moved here because this is its last use; the size checks and the rewrite above
  // still needed it.
  return encrypt_dm_control_kind(vault, peer_id,
                                 crypto::message_kind::EditMessage{std::string(message_id), std::move(trimmed)});
}

StoreResult<crypto::WireEnvelope> delete_dm_message(ChatVault& vault, std::string_view peer_id,
                                                    std::string_view message_id) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // Unlike the edit query, this one also finds tombstones, which lets a repeated delete pass and
  // produce a fresh envelope.
  auto target = read_ownership(vault, "SELECT direction, attachment_id FROM messages WHERE id = ?1 AND peer_id = ?2",
                               message_id, peer_id);
  if (!target) {
    return std::unexpected(std::move(target.error()));
  }
  if (!*target) {
    return std::unexpected(invalid("Message not found"));
  }
  if (!is_outgoing((*target)->direction)) {
    return std::unexpected(permission_denied("You can only delete your own 1-1 messages"));
  }
  // The attachment id was read before this write because the tombstone clears it from the row. On
  // a second delete it is already empty, so there is no attachment left to take along.
  if (auto written =
          write_message_tombstone(vault, (*material)->vault_key, message_id, peer_id, (*target)->attachment_id);
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  return encrypt_dm_control_kind(vault, peer_id, crypto::message_kind::DeleteMessage{std::string(message_id)});
}

StoreResult<ReactionToggle> toggle_dm_reaction(ChatVault& vault, std::string_view peer_id,
                                               std::string_view message_id, std::string_view emoji) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  const std::string local_peer_id = (*material)->peer_id;
  // The lookup needs the trimmed form: a thumbs-up given with blanks around it must find the row
  // stored without them. Otherwise active would come out true and the toggle would not switch the
  // reaction off.
  std::string trimmed = text::trim(emoji);
  auto already = has_own_reaction(vault, message_id, local_peer_id, trimmed);
  if (!already) {
    return std::unexpected(std::move(already.error()));
  }
  // The new state is the opposite of what the vault holds now: a row found gives false and removes
  // it, no row gives true and adds it.
  const bool active = !*already;
  if (auto applied = apply_reaction_row(vault, kDirectScope, message_id, local_peer_id, emoji, active); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  // The envelope carries the state reached, not a request to flip, so the peer can apply it
  // without first holding the same state.
  auto envelope = encrypt_dm_control_kind(
      vault, peer_id, crypto::message_kind::Reaction{std::string(message_id), std::move(trimmed), active});
  if (!envelope) {
    return std::unexpected(std::move(envelope.error()));
  }
  return ReactionToggle{active, std::move(*envelope)};
}

}  // namespace quorvane::store
