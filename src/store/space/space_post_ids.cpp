/*
 * Maps the ids that posts carry between devices to the rows that hold them here, and back. An
 * incoming post gets its bare id or, when another sender holds that, a scoped one; later events
 * are resolved by author or by referrer. One ranking query, in referenced_row_id, decides which of
 * several posts an id reaches, and refiling, outgoing references and thread placement all go
 * through it, so they agree. A change to that ranking therefore changes all of them.
 */
#include "store/space/space_post_ids.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/space/space_support.hpp"

namespace quorvane::store::space {
namespace {

// The posts of channel ?3 of workspace ?2 whose own id is ?1: the row
// under it and the rows scoped to their senders, which sort between
// "{id}@" and "{id}A" so both come from the key.
constexpr std::string_view kPostsSharingTheId =
    "(id = ?1 OR (id >= ?1 || '@' AND id < ?1 || 'A' AND id = ?1 || '@' || sender_peer_id)) AND space_id = ?2 "
    "AND channel_id = ?3";

// Looks the row up by id alone, without space or channel, so an id held anywhere in the table
// counts as taken.
StoreResult<std::optional<std::string>> stored_sender(ChatVault& vault, std::string_view row_id) {
  return sql::query_optional(
      vault.connection(), "SELECT sender_peer_id FROM space_messages WHERE id = ?1",
      [](RowReader& row) { return row.text(0); }, row_id);
}

}  // namespace

// "m1" from "bob" becomes "m1@bob". The sharing query builds the same form in SQL, so the two must
// change together.
std::string sender_scoped_message_id(std::string_view message_id, std::string_view sender_peer_id) {
  return fmt::format("{}@{}", message_id, sender_peer_id);
}

// Suppose alice's "m1" is stored. A first "m1" from bob is filed as "m1@bob", a second one from
// bob is refused by the scoped lookup, and a second one from alice is refused by the bare lookup.
StoreResult<std::string> row_id_for_incoming_post(ChatVault& vault, std::string_view message_id,
                                                  std::string_view sender_peer_id) {
  // Were '@' let through, a sender could send "m1@bob" as a bare id and occupy the row meant for
  // bob's own "m1".
  if (message_id.find('@') != std::string_view::npos) {
    return std::unexpected(invalid_operation("Invalid message id"));
  }
  const auto already_stored = [&] {
    return std::unexpected(invalid_operation(fmt::format("Message {} is already stored", message_id)));
  };
  auto holder = stored_sender(vault, message_id);
  if (!holder) {
    return std::unexpected(std::move(holder.error()));
  }
  if (!*holder) {
    return std::string(message_id);
  }
  // As the lookup ignores the channel, a sender reusing an id in another channel or space is
  // refused here too.
  if (**holder == sender_peer_id) {
    return already_stored();
  }
  std::string scoped = sender_scoped_message_id(message_id, sender_peer_id);
  auto scoped_holder = stored_sender(vault, scoped);
  if (!scoped_holder) {
    return std::unexpected(std::move(scoped_holder.error()));
  }
  if (*scoped_holder) {
    return already_stored();
  }
  return scoped;
}

StoreResult<std::optional<std::string>> authored_row_id(ChatVault& vault, std::string_view message_id,
                                                        std::string_view space_id, std::string_view channel_id,
                                                        std::string_view author_peer_id) {
  // The author's post may sit under either form, depending on whether the bare id was free when it
  // came in. The sender check in the query keeps another member's bare "m1" from being returned
  // for bob.
  for (const std::string& row_id :
       {std::string(message_id), sender_scoped_message_id(message_id, author_peer_id)}) {
    auto found = sql::query_optional(
        vault.connection(),
        "SELECT id FROM space_messages WHERE id = ?1 AND space_id = ?2 AND channel_id = ?3 AND sender_peer_id = ?4",
        [](RowReader& row) { return row.text(0); }, row_id, space_id, channel_id, author_peer_id);
    // Returns on an error or a hit; only a clean miss goes on to the scoped form.
    if (!found || *found) {
      return found;
    }
  }
  return std::optional<std::string>{};
}

StoreResult<std::optional<std::string>> referenced_row_id(ChatVault& vault, std::string_view message_id,
                                                          std::string_view space_id, std::string_view channel_id,
                                                          std::string_view referrer_peer_id) {
  if (message_id.find('@') != std::string_view::npos) {
    return std::optional<std::string>{};
  }
  // The comparison in ORDER BY yields 1 for the referrer's own post, so DESC puts it first; then
  // the earliest sent_at_ms wins, then the lower sender id. With alice's "m1" sent at 100 and
  // bob's "m1@bob" at 200, bob's reaction to "m1" reaches "m1@bob" and carol's reaches "m1".
  return sql::query_optional(
      vault.connection(),
      fmt::format("SELECT id FROM space_messages WHERE {} ORDER BY sender_peer_id = ?4 DESC, sent_at_ms, "
                  "sender_peer_id LIMIT 1",
                  kPostsSharingTheId),
      [](RowReader& row) { return row.text(0); }, message_id, space_id, channel_id, referrer_peer_id);
}

// Suppose carol replied to alice's "m1", sent at 200, and then bob's "m1@bob", sent at 100, is
// stored. Carol's id now reaches bob's post, so her reply moves there. Alice's own references
// stay, since her own post ranks first for her.
StoreResult<void> refile_references(ChatVault& vault, std::string_view message_id, std::string_view space_id,
                                    std::string_view channel_id) {
  auto rows = sql::query_rows(
      vault.connection(), fmt::format("SELECT id FROM space_messages WHERE {}", kPostsSharingTheId),
      [](RowReader& row) { return row.text(0); }, message_id, space_id, channel_id);
  if (!rows) {
    return std::unexpected(std::move(rows.error()));
  }
  if (rows->size() < 2) {
    return {};  // one post holds the id: whatever named it is on it already
  }
  // (row, referrer, what to move) for each reaction and reply on any of them.
  struct Reference {
    std::string row_id;
    std::string referrer;
    std::string emoji;  // empty: `key` is a reply
    std::string key;
  };
  // References are collected from all the rows before one is moved. Moving during the scan could
  // make a reference turn up again under its new row.
  std::vector<Reference> references;
  for (const std::string& row_id : *rows) {
    auto reactions = sql::query_rows(
        vault.connection(),
        "SELECT peer_id, emoji FROM message_reactions WHERE scope = 'space' AND message_id = ?1",
        [&](RowReader& row) { return Reference{row_id, row.text(0), row.text(1), {}}; }, row_id);
    auto replies = sql::query_rows(
        vault.connection(),
        "SELECT sender_peer_id, id FROM space_messages WHERE space_id = ?2 AND channel_id = ?3 AND "
        "thread_root_id = ?1",
        [&](RowReader& row) { return Reference{row_id, row.text(0), {}, row.text(1)}; }, row_id, space_id,
        channel_id);
    if (!reactions || !replies) {
      return std::unexpected(std::move(!reactions ? reactions.error() : replies.error()));
    }
    references.insert(references.end(), reactions->begin(), reactions->end());
    references.insert(references.end(), replies->begin(), replies->end());
  }
  for (const Reference& reference : references) {
    auto reached = referenced_row_id(vault, message_id, space_id, channel_id, reference.referrer);
    if (!reached) {
      return std::unexpected(std::move(reached.error()));
    }
    // Already on the right row, so there is nothing to write.
    if (!*reached || **reached == reference.row_id) {
      continue;
    }
    // An empty key marks a reaction, otherwise key is the reply's row id. REPLACE lets a moved
    // reaction take the place of a row it would clash with under a unique key, where a plain
    // UPDATE would fail. A reply moves only under a post that is itself top-level; if the target
    // is a reply, the statement changes no row, which is no error, and the reply stays where it
    // was.
    auto moved = reference.key.empty()
                     ? sql::execute(vault.connection(),
                                    "UPDATE OR REPLACE message_reactions SET message_id = ?3 WHERE scope = 'space' "
                                    "AND message_id = ?1 AND peer_id = ?2 AND emoji = ?4",
                                    reference.row_id, reference.referrer, **reached, reference.emoji)
                     : sql::execute(vault.connection(),
                                    "UPDATE space_messages SET thread_root_id = ?2 WHERE id = ?1 AND EXISTS "
                                    "(SELECT 1 FROM space_messages WHERE id = ?2 AND thread_root_id IS NULL)",
                                    reference.key, **reached);
    if (!moved) {
      return moved;
    }
  }
  return {};
}

StoreResult<std::string> outgoing_reference(ChatVault& vault, std::string_view row_id, std::string_view space_id,
                                            std::string_view channel_id, std::string_view me) {
  // Without an '@', find gives npos and substr keeps the whole id.
  const std::string_view own_id = row_id.substr(0, row_id.find('@'));
  auto reached = referenced_row_id(vault, own_id, space_id, channel_id, me);
  if (!reached) {
    return std::unexpected(std::move(reached.error()));
  }
  // A reached row must be the very row acted on. With alice's "m1" at 100 and bob's "m1@bob" at
  // 200, carol may name "m1" but is refused for "m1@bob", because her "m1" reaches alice's post;
  // bob himself may name "m1@bob", which goes out as "m1". If no row is reached, only an id
  // without a scope passes.
  if (*reached ? **reached != row_id : own_id != row_id) {
    return std::unexpected(invalid_operation(
        "This message shares its id with another member's message, so other devices cannot tell which one is "
        "meant; nothing was changed"));
  }
  return std::string(own_id);
}

}  // namespace quorvane::store::space

namespace quorvane::store::space {

StoreResult<ThreadRootPlace> place_thread_root(ChatVault& vault, std::string_view root_id, std::string_view space_id,
                                               std::string_view channel_id, std::string_view sender_peer_id) {
  if (root_id.find('@') != std::string_view::npos) {
    return std::unexpected(invalid_operation("Invalid message id"));
  }
  // Resolved as the reply's sender would mean it, so a sender who has an own post with this id
  // gets that one as the root.
  auto reached = referenced_row_id(vault, root_id, space_id, channel_id, sender_peer_id);
  if (!reached) {
    return std::unexpected(std::move(reached.error()));
  }
  // A root found here must be top-level; one found only elsewhere is not this channel's.
  const std::string row_id = reached->value_or(std::string(root_id));
  // This lookup leaves the channel out of its WHERE clause on purpose: a root held in another
  // channel comes back as false and is refused, instead of passing for one that has not arrived.
  auto top_level = sql::query_optional(
      vault.connection(),
      "SELECT space_id = ?2 AND channel_id = ?3 AND thread_root_id IS NULL FROM space_messages WHERE id = ?1",
      [](RowReader& row) { return row.int64(0) != 0; }, row_id, space_id, channel_id);
  if (!top_level) {
    return std::unexpected(std::move(top_level.error()));
  }
  // The outer optional is empty when no row has this id at all. The reply is then filed under the
  // id as received, which is where a root that finds its bare id free will be stored.
  if (!*top_level) {
    return ThreadRootPlace{.row_id = row_id, .state = ThreadRoot::NotYetStored};
  }
  // The row exists but lies in another channel or space, or is itself a reply; threads are one
  // level deep.
  if (!**top_level) {
    return std::unexpected(invalid_operation("Thread root is not a message of this channel"));
  }
  return ThreadRootPlace{.row_id = row_id, .state = ThreadRoot::Stored};
}

}  // namespace quorvane::store::space
