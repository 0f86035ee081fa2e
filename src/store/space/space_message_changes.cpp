/*
 * Applies the user's later changes to a stored channel message and turns each into a signed event
 * for the members. The paths are alike: check the right to make the change, open one transaction,
 * resolve the id the event names the message by, change the local rows and fan the signed event
 * out, handing the caller the envelopes. An edit is signed before it is written, because the size
 * of the signed event decides whether it may happen at all. Errors travel as return values, and
 * one returned inside the transaction undoes the writes before it. All three operations need an
 * unlocked vault.
 */
#include "store/space/space_message_changes.hpp"

#include <utility>

#include "common/text.hpp"
#include "crypto/group/signed_channel_events.hpp"
#include "store/incoming_changes.hpp"
#include "store/message_size.hpp"
#include "store/sealed_json.hpp"
#include "store/sealed_text.hpp"
#include "store/space/space_fanout.hpp"
#include "store/space/space_outbox.hpp"
#include "store/space/space_post_ids.hpp"
#include "store/space/space_reading.hpp"
#include "store/space/space_support.hpp"

namespace quorvane::store::space {
namespace {

// Takes the signing result as it came, so build_and_sign can be passed straight in: a failed
// signature becomes a store error and nothing is fanned out. The edit has to measure its event
// between the two steps and so does them itself.
template <class Event>
StoreResult<std::vector<OutgoingSpaceEnvelope>> fan_out_signed(ChatVault& vault, std::string_view space_id,
                                                               crypto::CryptoResult<Event> event) {
  if (!event) {
    return std::unexpected(StoreError(std::move(event.error())));
  }
  return fanout_space_event(vault, space_id, crypto::group::SpaceWireEvent{std::move(*event)}, std::nullopt);
}

// The three ids are bound in as associated data, so the body opens only for the same message,
// space and channel; a reader has to rebuild them from the row. An empty text is accepted and
// gives the body of a tombstone.
StoreResult<std::vector<std::uint8_t>> seal_message_text(ChatVault& vault, std::string_view message_id,
                                                         std::string_view space_id, std::string_view channel_id,
                                                         std::string_view text) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  return seal_bytes((*material)->vault_key, space_message_associated_data(message_id, space_id, channel_id),
                    as_bytes(text), vault.random());
}

}  // namespace

StoreResult<std::vector<OutgoingSpaceEnvelope>> edit_space_message(ChatVault& vault, std::string_view space_id,
                                                                   std::string_view channel_id,
                                                                   std::string_view message_id,
                                                                   std::string_view new_text) {
  // The trimmed text is what gets checked, signed and sealed: "  hi " is sent and stored as "hi",
  // and a text of blanks is refused.
  const std::string text = text::trim(new_text);
  if (text.empty()) {
    return std::unexpected(invalid_operation("Edited text cannot be empty"));
  }
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  const std::string me = (*material)->peer_id;
  return atomically(vault, "edit_space_message", [&]() -> StoreResult<std::vector<OutgoingSpaceEnvelope>> {
    // A missing message, a deleted one and one in another channel all give no row, and so end in
    // the same refusal as somebody else's message. The lookup sits inside the transaction, so the
    // row judged is the row updated.
    auto author = sql::query_optional(
        vault.connection(),
        "SELECT sender_peer_id FROM space_messages WHERE id = ?1 AND space_id = ?2 AND channel_id = ?3 AND "
        "is_deleted = 0",
        [](RowReader& row) { return row.text(0); }, message_id, space_id, channel_id);
    if (!author) {
      return std::unexpected(std::move(author.error()));
    }
    if (!*author || **author != me) {
      return std::unexpected(permission_denied("Only the original author can edit a workspace message"));
    }
    // The id members know the message by can differ from the local row id, so the event gets this
    // reference while the queries keep using message_id.
    auto named = outgoing_reference(vault, message_id, space_id, channel_id, me);
    if (!named) {
      return std::unexpected(std::move(named.error()));
    }
    const std::int64_t now = vault.clock().now_ms();
    auto edit = crypto::group::SignedSpaceMessageEdit::build_and_sign(
        (*material)->identity, std::string(space_id), std::string(channel_id), std::move(*named), text, now);
    if (!edit) {
      return std::unexpected(StoreError(std::move(edit.error())));
    }
    // An edit no member could be sent would change the author's copy alone:
    // refused before anything changes.
    crypto::group::SpaceWireEvent event{std::move(*edit)};
    if (!fits_one_envelope(event)) {
      return std::unexpected(message_too_long());
    }
    auto sealed = seal_message_text(vault, message_id, space_id, channel_id, text);
    if (!sealed) {
      return std::unexpected(std::move(sealed.error()));
    }
    if (auto updated = sql::execute(vault.connection(),
                                    "UPDATE space_messages SET body_ciphertext = ?4, edited_at_ms = ?5 WHERE id = ?1 "
                                    "AND space_id = ?2 AND channel_id = ?3",
                                    message_id, space_id, channel_id, std::span<const std::uint8_t>(*sealed), now);
        !updated) {
      return std::unexpected(std::move(updated.error()));
    }
    // The log may still hold the body just overwritten. Truncation is only requested here, since
    // the transaction is still open and the fan-out below can still fail.
    vault.truncate_log_after_commit();
    return fanout_space_event(vault, space_id, std::move(event), std::nullopt);
  });
}

StoreResult<std::vector<OutgoingSpaceEnvelope>> delete_space_message(ChatVault& vault, std::string_view space_id,
                                                                     std::string_view channel_id,
                                                                     std::string_view message_id) {
  auto role = require_my_space_role(vault, space_id);
  if (!role) {
    return std::unexpected(std::move(role.error()));
  }
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  const std::string me = (*material)->peer_id;
  return atomically(vault, "delete_space_message", [&]() -> StoreResult<std::vector<OutgoingSpaceEnvelope>> {
    // Reads the attachment id before the update clears it. Tombstones are not filtered out, so
    // deleting a message twice finds the row again and fans out another deletion.
    auto stored = sql::query_optional(
        vault.connection(),
        "SELECT sender_peer_id, attachment_id FROM space_messages WHERE id = ?1 AND space_id = ?2 AND channel_id = ?3",
        [](RowReader& row) { return std::pair{row.text(0), row.optional_text(1)}; }, message_id, space_id,
        channel_id);
    if (!stored) {
      return std::unexpected(std::move(stored.error()));
    }
    if (!*stored) {
      return std::unexpected(invalid_operation("Message not found"));
    }
    // Authors need no rank for their own messages; for anybody else's, moderator is the lowest
    // role that passes.
    if ((*stored)->first != me && !is_moderator_or_above(*role)) {
      return std::unexpected(permission_denied("Only the author or Owner/Admin/Moderator can delete this message"));
    }
    auto named = outgoing_reference(vault, message_id, space_id, channel_id, me);
    if (!named) {
      return std::unexpected(std::move(named.error()));
    }
    auto sealed = seal_message_text(vault, message_id, space_id, channel_id, "");
    if (!sealed) {
      return std::unexpected(std::move(sealed.error()));
    }
    // The row stays, so replies filed under it keep their root. Body, attachment link and pin go
    // in one statement, which leaves no state where a deleted message is still pinned.
    if (auto updated = sql::execute(vault.connection(),
                                    "UPDATE space_messages SET body_ciphertext = ?4, attachment_id = NULL, "
                                    "is_deleted = 1, is_pinned = 0 WHERE id = ?1 AND space_id = ?2 AND channel_id = ?3",
                                    message_id, space_id, channel_id, std::span<const std::uint8_t>(*sealed));
        !updated) {
      return std::unexpected(std::move(updated.error()));
    }
    if ((*stored)->second) {
      static_cast<void>(
          sql::execute(vault.connection(), "DELETE FROM attachments WHERE attachment_id = ?1", *(*stored)->second));
    }
    // Copies still waiting to be sent are dropped before the deletion is fanned out, so the outbox
    // does not go on delivering a post that was taken back.
    if (auto dropped = drop_unsent_copies_of_post(vault, message_id); !dropped) {
      return std::unexpected(std::move(dropped.error()));
    }
    vault.truncate_log_after_commit();
    return fan_out_signed(vault, space_id,
                          crypto::group::SignedSpaceMessageDelete::build_and_sign(
                              (*material)->identity, std::string(space_id), std::string(channel_id),
                              std::move(*named), vault.clock().now_ms()));
  });
}

StoreResult<SpaceReactionToggle> toggle_space_reaction(ChatVault& vault, std::string_view space_id,
                                                       std::string_view channel_id, std::string_view message_id,
                                                       std::string_view emoji) {
  if (auto role = require_my_space_role(vault, space_id); !role) {
    return std::unexpected(std::move(role.error()));
  }
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  const std::string me = (*material)->peer_id;
  const std::string trimmed = text::trim(emoji);
  return atomically(vault, "toggle_space_reaction", [&]() -> StoreResult<SpaceReactionToggle> {
    auto present = sql::query_optional(
        vault.connection(),
        "SELECT 1 FROM message_reactions WHERE scope = 'space' AND message_id = ?1 AND peer_id = ?2 AND emoji = ?3",
        [](RowReader& row) { return row.int64(0); }, message_id, me, trimmed);
    if (!present) {
      return std::unexpected(std::move(present.error()));
    }
    // The state after the toggle: no row found gives true, so the reaction is added; a row found
    // gives false, so it is removed. The same value goes to the row change, the signed event and
    // the result.
    const bool active = !present->has_value();
    auto named = outgoing_reference(vault, message_id, space_id, channel_id, me);
    if (!named) {
      return std::unexpected(std::move(named.error()));
    }
    if (auto applied = apply_reaction_row(vault, "space", message_id, me, emoji, active); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
    // A failure here leaves the transaction as an error, so the local reaction does not change
    // without an event for the members.
    auto envelopes = fan_out_signed(vault, space_id,
                                    crypto::group::SignedSpaceReaction::build_and_sign(
                                        (*material)->identity, std::string(space_id), std::string(channel_id),
                                        std::move(*named), trimmed, active, vault.clock().now_ms()));
    if (!envelopes) {
      return std::unexpected(std::move(envelopes.error()));
    }
    return SpaceReactionToggle{active, std::move(*envelopes)};
  });
}

}  // namespace quorvane::store::space
