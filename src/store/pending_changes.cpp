/*
 * Keeps the user's own undelivered changes to direct conversations as rows, and builds what to
 * send from the vault's state at sending time rather than from the row. A change is kept, listed
 * with its row and revision, turned into an envelope, then settled with that same listing.
 * Settling moves it from pending_dm_changes to sent_dm_changes, from which a fresh session copies
 * it back. The revision ties the steps together: a change kept again in between no longer matches
 * the older listing, so it stays pending.
 */
#include "store/pending_changes.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "crypto/message_body.hpp"
#include "store/kept_envelopes.hpp"
#include "store/kept_outbox.hpp"
#include "store/message_rows.hpp"
#include "store/message_stars.hpp"
#include "store/outgoing_messages.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {
namespace {

// The column order is relied on twice: keep_item gets its key values in this order, and list_items
// hands them to the row reader as columns 2 to 5, after row and revision.
constexpr KeptOutbox kChanges{.table = "pending_dm_changes", .key_columns = "peer_id, message_id, kind, emoji"};

// Indexed by the enum's value, so the order must follow DmChangeKind. The texts are also stored in
// rows, so changing one would leave existing rows unmatched.
constexpr std::array<std::string_view, 4> kKindTexts{"edit", "delete", "reaction", "timer"};

std::string_view kind_text(DmChangeKind kind) { return kKindTexts.at(static_cast<std::size_t>(kind)); }

DmChangeKind parse_kind(std::string_view text) {
  for (std::size_t index = 0; index < kKindTexts.size(); ++index) {
    if (kKindTexts.at(index) == text) {
      return static_cast<DmChangeKind>(index);
    }
  }
  return DmChangeKind::Delete;  // never written; a deletion says the least
}

StoreResult<std::optional<crypto::MessageKind>> current_kind(ChatVault& vault, const PendingDmChange& change,
                                                             std::string_view local_peer_id) {
  namespace kind = crypto::message_kind;
  using Kind = std::optional<crypto::MessageKind>;
  switch (change.kind) {
    case DmChangeKind::Edit: {
      auto row = find_live_outgoing_message(vault, change.peer_id, change.message_id);
      if (!row) {
        return std::unexpected(std::move(row.error()));
      }
      if (!*row) {
        return Kind{};  // deleted since; the deletion carries the news
      }
      return Kind{kind::EditMessage{change.message_id, std::move((*row)->message.text)}};
    }
    case DmChangeKind::Delete:
      return Kind{kind::DeleteMessage{change.message_id}};
    case DmChangeKind::Reaction: {
      // A missing row is an answer here, not a reason to drop the change: it gives a Reaction with
      // false, which tells the peer to take the reaction away. Adding and removing 👍 while offline
      // therefore still sends the removal.
      auto active = sql::exists(vault.connection(),
                                "SELECT 1 FROM message_reactions WHERE scope = ?1 AND message_id = ?2 "
                                "AND peer_id = ?3 AND emoji = ?4",
                                kDirectScope, change.message_id, local_peer_id, change.emoji);
      if (!active) {
        return std::unexpected(std::move(active.error()));
      }
      return Kind{kind::Reaction{change.message_id, change.emoji, *active}};
    }
    case DmChangeKind::Timer: {
      auto ttl = sql::query_optional(vault.connection(),
                                     "SELECT disappearing_ttl_secs FROM contacts WHERE peer_id = ?1",
                                     [](RowReader& columns) { return columns.int64(0); }, change.peer_id);
      if (!ttl) {
        return std::unexpected(std::move(ttl.error()));
      }
      if (!*ttl) {
        return Kind{};  // the contact is gone
      }
      // As the timer command sends it: a negative timer is off.
      return Kind{kind::SetDisappearingTimer{static_cast<std::uint64_t>(std::max<std::int64_t>(**ttl, 0))}};
    }
  }
  return Kind{};
}

// Where the change keeps the envelope of its current revision.
KeptEnvelopeSlot envelope_slot(const PendingDmChange& change) {
  // The revision is part of the slot, so an envelope kept for an older state is not taken for the
  // current one. For an edit the text ends in a bare colon, as its emoji is empty.
  return KeptEnvelopeSlot::of_change(
      change.peer_id, change.row, change.revision,
      fmt::format("{}:{}:{}:{}", change.peer_id, change.message_id, kind_text(change.kind), change.emoji));
}

}  // namespace

StoreResult<PendingDmChange> keep_undelivered_dm_change(ChatVault& vault, std::string_view peer_id,
                                                        std::string_view message_id, DmChangeKind kind,
                                                        std::string_view emoji) {
  // Other kinds get an empty emoji whatever was passed, so a stray value cannot split one edit
  // into two rows. Trimming does the same for reactions: " 👍 " and "👍" share a row.
  const std::string kept_emoji = kind == DmChangeKind::Reaction ? text::trim(emoji) : std::string();
  auto kept = keep_item(vault, kChanges, peer_id, message_id, kind_text(kind), kept_emoji);
  if (!kept) {
    return std::unexpected(std::move(kept.error()));
  }
  return PendingDmChange{.row = kept->row,
                         .revision = kept->revision,
                         .peer_id = std::string(peer_id),
                         .message_id = std::string(message_id),
                         .kind = kind,
                         .emoji = kept_emoji};
}

StoreResult<std::vector<PendingDmChange>> list_pending_dm_changes(ChatVault& vault, std::uint32_t limit,
                                                                  std::span<const std::string> left_out,
                                                                  std::optional<std::string_view> peer_id) {
  return list_items(vault, kChanges, KeptListing{.limit = limit, .left_out = left_out, .peer_id = peer_id},
                    [](RowReader& columns) {
                      return PendingDmChange{.row = columns.int64(0),
                                             .revision = columns.int64(1),
                                             .peer_id = columns.text(2),
                                             .message_id = columns.text(3),
                                             .kind = parse_kind(columns.text(4)),
                                             .emoji = columns.text(5)};
                    });
}

StoreResult<std::optional<crypto::WireEnvelope>> encrypt_pending_dm_change(ChatVault& vault,
                                                                           const PendingDmChange& change) {
  using Envelope = std::optional<crypto::WireEnvelope>;
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // Read before looking for a kept envelope, so an edit whose message has since been deleted is
  // dropped even if an envelope was already sealed for it.
  auto kind = current_kind(vault, change, (*material)->peer_id);
  if (!kind) {
    return std::unexpected(std::move(kind.error()));
  }
  if (!*kind) {
    if (auto dropped = drop_item(vault, kChanges, change.row); !dropped) {
      return std::unexpected(std::move(dropped.error()));
    }
    return Envelope{};
  }
  // The lambda moves the content out of kind, so it may run only once. It is needed only when the
  // slot has no envelope to reuse.
  return kept_or_sealed(vault, envelope_slot(change), KeptShare::Control,
                        [&] { return encrypt_dm_control_kind(vault, change.peer_id, std::move(**kind)); });
}

StoreResult<void> keep_pending_dm_change_envelope(ChatVault& vault, const PendingDmChange& change,
                                                  const crypto::WireEnvelope& envelope) {
  return envelope_slot(change).keep(vault, envelope);
}

StoreResult<void> forget_pending_dm_changes(ChatVault& vault, std::string_view peer_id, ChangesToForget which) {
  if (which == ChangesToForget::All) {
    if (auto forgotten = sql::execute(vault.connection(), "DELETE FROM sent_dm_changes WHERE peer_id = ?1", peer_id);
        !forgotten) {
      return forgotten;
    }
    return drop_items_of(vault, kChanges, peer_id);
  }
  // A table name cannot be a bound parameter, so it is formatted in, from these two literals only;
  // the values stay bound. Both tables are covered because keep_dm_changes_again would otherwise
  // bring a remembered edit back.
  for (const std::string_view table : {"pending_dm_changes", "sent_dm_changes"}) {
    if (auto forgotten = sql::execute(vault.connection(),
                                      fmt::format("DELETE FROM {} WHERE peer_id = ?1 AND kind IN (?2, ?3)", table),
                                      peer_id, kind_text(DmChangeKind::Edit), kind_text(DmChangeKind::Reaction));
        !forgotten) {
      return forgotten;
    }
  }
  return {};
}

StoreResult<void> settle_pending_dm_change(ChatVault& vault, const PendingDmChange& change) {
  // Matches row and revision together. If the change was listed at revision 4 and kept again as 5,
  // nothing is removed and the change is not recorded as sent.
  if (auto settled = settle_item(vault, kChanges, KeptRevision{.row = change.row, .revision = change.revision});
      !settled) {
    return settled;
  }
  // Reads the row count of the last write on this connection, so no other write may be put between
  // settle_item and this check.
  if (vault.connection().changes() == 0) {
    return {};  // kept again since, or gone: the newer state goes later
  }
  const std::int64_t now_ms = vault.clock().now_ms();
  if (auto remembered = sql::execute(vault.connection(),
                                     "INSERT OR REPLACE INTO sent_dm_changes (peer_id, message_id, kind, emoji, "
                                     "sent_at_ms) VALUES (?1, ?2, ?3, ?4, ?5)",
                                     change.peer_id, change.message_id, kind_text(change.kind), change.emoji, now_ms);
      !remembered) {
    return remembered;
  }
  // Trims this contact's rows on both limits. With 251 recent rows the one with the lowest sent
  // time goes, and between equal times the higher rowid stays. Other contacts' rows don't count,
  // as ?1 also bounds the subquery.
  return sql::execute(vault.connection(),
                      "DELETE FROM sent_dm_changes WHERE peer_id = ?1 AND (sent_at_ms < ?2 OR rowid NOT IN ("
                      "SELECT rowid FROM sent_dm_changes WHERE peer_id = ?1 ORDER BY sent_at_ms DESC, rowid DESC "
                      "LIMIT ?3))",
                      change.peer_id, now_ms - kSentChangesKeptForMs, kSentChangesKept);
}

StoreResult<void> keep_dm_changes_again(ChatVault& vault, std::string_view peer_id) {
  if (auto outdated = outdate_listings_of(vault, kChanges, peer_id); !outdated) {
    return outdated;
  }
  // Oldest first, as they went; keeping one that is kept already only marks
  // it changed since.
  if (auto kept = sql::execute(vault.connection(),
                               "INSERT INTO pending_dm_changes (peer_id, message_id, kind, emoji) "
                               "SELECT peer_id, message_id, kind, emoji FROM sent_dm_changes WHERE peer_id = ?1 "
                               "ORDER BY sent_at_ms, rowid "
                               "ON CONFLICT (peer_id, message_id, kind, emoji) DO UPDATE SET revision = revision + 1",
                               peer_id);
      !kept) {
    return kept;
  }
  // Comes last because the copy above reads these rows. Each is remembered anew when its pending
  // change settles.
  return sql::execute(vault.connection(), "DELETE FROM sent_dm_changes WHERE peer_id = ?1", peer_id);
}

}  // namespace quorvane::store
