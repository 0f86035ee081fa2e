/*
 * Toggling a star writes or deletes one row that holds only a scope, a message id and a time; no
 * message text is copied. Listing therefore works in two stages: the newest star rows are read in
 * full, then each is resolved by a query on the table its scope names, and its body is opened with
 * the vault key. The two resolvers share one contract: an error means SQLite failed and ends the
 * list, while an empty optional means this star has nothing to show and is passed over.
 */
#include "store/starred_messages.hpp"

#include <utility>

#include <fmt/format.h>

#include "store/message_expiry.hpp"
#include "store/message_rows.hpp"
#include "store/message_stars.hpp"
#include "store/row_reader.hpp"
#include "store/sealed_text.hpp"
#include "store/sql_steps.hpp"
#include "store/vault_meta.hpp"

namespace quorvane::store {
namespace {

// A star row copied out of its statement, so that query is finished before the per-star lookups
// begin.
struct Star {
  std::string scope;
  std::string message_id;
  std::int64_t starred_at_ms = 0;
};

// Who the user is, for the sender column of their own messages.
struct LocalSender {
  // Compared with a message's peer id, so that a chat with oneself counts as the user's own.
  std::string peer_id;
  std::string display_name;
};

// The limit counts stars, not list entries: with a limit of 10 and 3 stars whose messages are
// gone, the list has 7 entries even when older stars exist. Widening to 64 bits keeps large limits
// positive, since SQLite takes a negative LIMIT as no limit.
StoreResult<std::vector<Star>> read_stars(ChatVault& vault, std::uint32_t limit) {
  return sql::query_rows(
      vault.connection(),
      "SELECT scope, message_id, starred_at_ms FROM starred_messages ORDER BY starred_at_ms DESC LIMIT ?1",
      [](RowReader& columns) { return Star{columns.text(0), columns.text(1), columns.int64(2)}; },
      std::int64_t{limit});
}

// The starred direct message, none when it is gone, deleted or does not open.
StoreResult<std::optional<StarredMessageItem>> direct_item(ChatVault& vault, const crypto::VaultKey& key,
                                                           const LocalSender& local, const Star& star) {
  // Left joins keep the message when its contact or attachment row is missing; inner joins would
  // drop it. Without a contact name the peer id becomes the title.
  auto statement = sql::first_row(vault.connection(),
                                  "SELECT m.peer_id, m.direction, m.body_ciphertext, m.sent_at_ms, a.filename, "
                                  "COALESCE(c.display_name, m.peer_id) FROM messages m "
                                  "LEFT JOIN contacts c ON c.peer_id = m.peer_id "
                                  "LEFT JOIN attachments a ON a.attachment_id = m.attachment_id "
                                  "WHERE m.id = ?1 AND m.is_deleted = 0",
                                  star.message_id);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  if (!*statement) {
    return std::optional<StarredMessageItem>{};
  }
  RowReader columns(**statement);
  StarredMessageItem item;
  item.peer_id = columns.text(0);
  const std::string direction = columns.text(1);
  const std::vector<std::uint8_t> sealed = columns.blob(2);
  item.sent_at_ms = columns.int64(3);
  item.attachment_filename = columns.optional_text(4);
  item.title = columns.text(5);
  if (auto failed = columns.failure()) {
    return std::unexpected(std::move(*failed));
  }
  // The associated data is built from the stored ids, so it needs the peer id itself and not the
  // name shown for it. A body that does not open gives none instead of an error, so one unreadable
  // message does not cost the user the whole list.
  auto text = open_sealed_text(key, message_associated_data(star.message_id, *item.peer_id), sealed);
  if (!text) {
    return std::optional<StarredMessageItem>{};
  }
  item.scope = star.scope;
  item.msg_id = star.message_id;
  item.subtitle = "DM";
  // Direction alone is not enough: in a chat with oneself, a row not marked outgoing is still the
  // user's own. For other rows the sender is the title, which is the contact's name or, failing
  // that, the peer id.
  const bool own = direction == "outgoing" || *item.peer_id == local.peer_id;
  item.sender_name = own ? local.display_name : item.title;
  item.text = std::move(*text);
  item.starred_at_ms = star.starred_at_ms;
  return std::optional<StarredMessageItem>{std::move(item)};
}

// The starred workspace message, none when it is gone, deleted or does not open.
StoreResult<std::optional<StarredMessageItem>> space_item(ChatVault& vault, const crypto::VaultKey& key,
                                                          const Star& star) {
  // The sender's name comes from the message row itself, so no local sender is needed here. Space
  // and channel names fall back to their ids when their rows are missing.
  auto statement = sql::first_row(vault.connection(),
                                  "SELECT sm.space_id, sm.channel_id, sm.thread_root_id, sm.sender_name, "
                                  "sm.body_ciphertext, sm.sent_at_ms, a.filename, COALESCE(sp.name, sm.space_id), "
                                  "COALESCE(ch.name, sm.channel_id) FROM space_messages sm "
                                  "LEFT JOIN spaces sp ON sp.space_id = sm.space_id "
                                  "LEFT JOIN space_channels ch ON ch.channel_id = sm.channel_id "
                                  "LEFT JOIN attachments a ON a.attachment_id = sm.attachment_id "
                                  "WHERE sm.id = ?1 AND sm.is_deleted = 0",
                                  star.message_id);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  if (!*statement) {
    return std::optional<StarredMessageItem>{};
  }
  RowReader columns(**statement);
  StarredMessageItem item;
  item.space_id = columns.text(0);
  item.channel_id = columns.text(1);
  item.thread_root_id = columns.optional_text(2);
  item.sender_name = columns.text(3);
  const std::vector<std::uint8_t> sealed = columns.blob(4);
  item.sent_at_ms = columns.int64(5);
  item.attachment_filename = columns.optional_text(6);
  const std::string space_name = columns.text(7);
  const std::string channel_name = columns.text(8);
  if (auto failed = columns.failure()) {
    return std::unexpected(std::move(*failed));
  }
  // Takes the space and channel ids, not the joined names, which can be fallbacks and play no part
  // in opening the body.
  auto text = open_sealed_text(
      key, space_message_associated_data(star.message_id, *item.space_id, *item.channel_id), sealed);
  if (!text) {
    return std::optional<StarredMessageItem>{};
  }
  item.scope = star.scope;
  item.msg_id = star.message_id;
  // Space "Team" and channel "general" give "Team · #general"; without a channel row the id
  // follows the # instead.
  item.title = fmt::format("{} \u00B7 #{}", space_name, channel_name);
  item.subtitle = item.sender_name;
  item.text = std::move(*text);
  item.starred_at_ms = star.starred_at_ms;
  return std::optional<StarredMessageItem>{std::move(item)};
}

}  // namespace

StoreResult<bool> toggle_starred_message(ChatVault& vault, std::string_view scope, std::string_view message_id) {
  if (auto material = vault.require_unlocked(); !material) {
    return std::unexpected(std::move(material.error()));
  }
  if (scope != kDirectScope && scope != kSpaceScope) {
    return std::unexpected(invalid("Star scope must be 'dm' or 'space'"));
  }
  // Removal comes before the target check, otherwise a star whose message has since been deleted
  // could not be taken off.
  if (is_message_starred(vault, scope, message_id)) {
    auto removed = sql::execute(vault.connection(),
                                "DELETE FROM starred_messages WHERE scope = ?1 AND message_id = ?2", scope, message_id);
    if (!removed) {
      return std::unexpected(std::move(removed.error()));
    }
    return false;
  }
  // A table name cannot be bound as a parameter, so each scope has its own full query. The scope
  // was checked above, so the second branch can only mean a workspace message.
  const std::string_view target_query = scope == kDirectScope
                                            ? "SELECT 1 FROM messages WHERE id = ?1 AND is_deleted = 0"
                                            : "SELECT 1 FROM space_messages WHERE id = ?1 AND is_deleted = 0";
  auto found = sql::exists(vault.connection(), target_query, message_id);
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  if (!*found) {
    return std::unexpected(invalid("Target message not found or deleted"));
  }
  // The list sorts by this time, so unstarring a message and starring it again moves it to the
  // top.
  auto starred = sql::execute(vault.connection(),
                              "INSERT OR REPLACE INTO starred_messages (scope, message_id, starred_at_ms) "
                              "VALUES (?1, ?2, ?3)",
                              scope, message_id, vault.clock().now_ms());
  if (!starred) {
    return std::unexpected(std::move(starred.error()));
  }
  return true;
}

StoreResult<std::vector<StarredMessageItem>> list_starred_messages(ChatVault& vault, std::uint32_t limit) {
  // The result is dropped on purpose: a failed purge does not stop the list from being built.
  static_cast<void>(purge_expired_messages(vault));
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  auto display_name = vault.get_meta(meta::kDisplayName);
  if (!display_name) {
    return std::unexpected(std::move(display_name.error()));
  }
  // The fallback applies only when no name is stored; a stored empty name is used as it is.
  const LocalSender local{(*material)->peer_id,
                          display_name->value_or(std::string(kLocalSenderFallback))};
  auto stars = read_stars(vault, limit);
  if (!stars) {
    return std::unexpected(std::move(stars.error()));
  }
  const crypto::VaultKey& key = (*material)->vault_key;
  std::vector<StarredMessageItem> items;
  for (const Star& star : *stars) {
    // Starts as a success without an item, so a row with neither known scope is skipped and does
    // not fail the list.
    StoreResult<std::optional<StarredMessageItem>> item = std::optional<StarredMessageItem>{};
    if (star.scope == kDirectScope) {
      item = direct_item(vault, key, local, star);
    } else if (star.scope == kSpaceScope) {
      item = space_item(vault, key, star);
    }
    // A database failure on one star discards the entries gathered so far, so a caller never takes
    // a partial list for a complete one.
    if (!item) {
      return std::unexpected(std::move(item.error()));
    }
    if (*item) {
      items.push_back(std::move(**item));
    }
  }
  return items;
}

}  // namespace quorvane::store
