/*
 * Turns rows of the `messages` table into messages ready to show. This happens in two passes: the
 * first reads a row's own columns and opens its sealed text, the second fetches replied-to
 * messages, attachments, reactions and stars for the whole set of rows and hands them out. A
 * single row takes the same path as a list of one, so both read alike. Opening needs the vault
 * key, so the readers start by requiring an unlocked vault, and a row that can't be opened fails
 * the whole read instead of being skipped. Reactions and the combined look-up take a scope, which
 * keeps equal ids of direct and workspace messages apart.
 */
#include "store/message_rows.hpp"

#include <algorithm>
#include <map>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "store/attachments.hpp"
#include "store/id_batches.hpp"
#include "store/message_stars.hpp"
#include "store/message_text.hpp"
#include "store/page_parts.hpp"
#include "store/row_reader.hpp"
#include "store/sealed_json.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {
namespace {

// The id and peer are part of what the seal covers, so a body copied from another row or
// conversation fails to open. Bytes that are not valid UTF-8 do not fail the read; the decoding is
// lossy.
StoreResult<std::string> open_message_text(const crypto::VaultKey& key, std::string_view message_id,
                                           std::string_view peer_id, std::span<const std::uint8_t> sealed) {
  auto plain = open_bytes(key, message_associated_data(message_id, peer_id), sealed);
  if (!plain) {
    return std::unexpected(std::move(plain.error()));
  }
  return text::decode_utf8_lossy(std::span<const std::uint8_t>(*plain));
}

// The short quotation of an opened text.
std::string reply_preview_of(std::string_view text) {
  // Where the text has a separate display form, the quotation is cut from that form; otherwise it
  // is cut from the text itself. Choosing first and cutting second keeps the limit on what the
  // reader sees.
  auto shown = searchable_display_text(text);
  const std::string_view display = shown ? std::string_view(shown->display) : text;
  return text::truncate_scalars(display, kReplyPreviewScalars);
}

// A row's own columns with its text opened, before the parts other tables
// add (reply preview, attachment, reactions, star).
struct BareRow {
  StoredMessage message;
  // Kept beside the message because it is only a key for the attachment look-up; the message
  // itself receives the details found under it.
  std::optional<std::string> attachment_id;
};

// Reads the row the statement stands on without stepping it. The numbers are positions in
// `kMessageRowColumns`, so a change to that list has to be made here too, and in
// `find_live_outgoing_message`, which reads column 9 itself.
StoreResult<BareRow> read_bare_row(const crypto::VaultKey& key, const sqlite::Statement& row) {
  RowReader columns(row);
  BareRow bare;
  StoredMessage& message = bare.message;
  message.id = columns.text(0);
  message.peer_id = columns.text(1);
  message.direction = parse_message_direction(columns.text(2));
  const std::vector<std::uint8_t> sealed_body = columns.blob(3);
  message.sent_at_ms = columns.int64(4);
  message.delivery_state = parse_delivery_state(columns.text(5));
  message.transport = columns.text(6);
  const std::string proof_json = columns.text(7);
  message.reply_to_msg_id = columns.optional_text(8);
  bare.attachment_id = columns.optional_text(9);
  message.edited_at_ms = columns.optional_int64(10);
  message.expires_at_ms = columns.optional_int64(11);
  message.is_deleted = columns.int64(12) != 0;
  // The reads above are not checked one by one; a failure among them is picked up here, before the
  // values are used to open the body.
  if (auto failed = columns.failure()) {
    return std::unexpected(std::move(*failed));
  }

  // A deleted message's body is never opened: its text is gone by definition.
  if (!message.is_deleted) {
    auto text = open_message_text(key, message.id, message.peer_id, sealed_body);
    if (!text) {
      return std::unexpected(std::move(text.error()));
    }
    message.text = std::move(*text);
  }
  // The proof is read for deleted messages as well, so an unreadable one fails the row even when
  // its body is skipped.
  auto proof = read_ciphertext_proof(proof_json);
  if (!proof) {
    return std::unexpected(std::move(proof.error()));
  }
  message.proof = std::move(*proof);
  return bare;
}

// A replied-to message as stored, its text still sealed.
struct ReplyTarget {
  // The conversation the message belongs to. `quote_of` compares it with that of the reply.
  std::string peer_id;
  std::vector<std::uint8_t> sealed_body;
  bool deleted = false;
};

// Loads the messages by id whatever conversation they are in; the check is left to `quote_of`. An
// id without a row is simply missing from the map, and the bodies stay sealed until a reply quotes
// them.
StoreResult<std::unordered_map<std::string, ReplyTarget>> load_reply_targets(ChatVault& vault,
                                                                             std::span<const std::string> ids) {
  static const std::string query = fmt::format(
      "SELECT id, peer_id, body_ciphertext, is_deleted FROM messages WHERE id IN ({})", sql::id_parameters(1));
  std::unordered_map<std::string, ReplyTarget> targets;
  auto listed = sql::for_each_row_among(vault.connection(), query, ids, [&](RowReader& columns) {
    std::string id = columns.text(0);
    ReplyTarget target{columns.text(1), columns.blob(2), columns.int64(3) != 0};
    // Two replies may name the same message, so an id can come up more than once; it still ends as
    // one entry.
    targets.insert_or_assign(std::move(id), std::move(target));
  });
  if (!listed) {
    return std::unexpected(std::move(listed.error()));
  }
  return targets;
}

// The quotation a reply in the conversation with `peer_id` shows of the
// message `target_id`: none when no such message is in that conversation.
StoreResult<std::optional<std::string>> quote_of(const crypto::VaultKey& key,
                                                 const std::unordered_map<std::string, ReplyTarget>& targets,
                                                 const std::string& target_id, std::string_view peer_id) {
  const auto target = targets.find(target_id);
  // A target in another conversation is treated like one that does not exist. A reply can carry
  // the id of a message held elsewhere, and its text must not surface here.
  if (target == targets.end() || target->second.peer_id != peer_id) {
    return std::optional<std::string>{};
  }
  // Has to come before the opening: a deletion marker holds an empty sealed text, which would give
  // an empty quotation instead of the fixed one.
  if (target->second.deleted) {
    return std::optional<std::string>{std::string(kDeletedReplyPreview)};
  }
  auto text = open_message_text(key, target_id, peer_id, target->second.sealed_body);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  return std::optional<std::string>{reply_preview_of(*text)};
}

// Fills in what other tables add to `rows`, one look-up per kind for all of
// them; a row reads as `read_message_row` describes.
StoreResult<std::vector<StoredMessage>> with_looked_up_parts(ChatVault& vault, std::vector<BareRow> rows) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // The ids are gathered first so that the number of look-ups does not grow with each row's own
  // parts.
  std::vector<std::string> message_ids;
  std::vector<std::string> reply_ids;
  std::vector<std::string> attachment_ids;
  for (const BareRow& row : rows) {
    message_ids.push_back(row.message.id);
    if (row.message.reply_to_msg_id) {
      reply_ids.push_back(*row.message.reply_to_msg_id);
    }
    // A deleted row adds no attachment id, but another row of the page can bring in the same one,
    // so the map may still hold it.
    if (row.attachment_id && !row.message.is_deleted) {
      attachment_ids.push_back(*row.attachment_id);
    }
  }
  auto targets = load_reply_targets(vault, reply_ids);
  if (!targets) {
    return std::unexpected(std::move(targets.error()));
  }
  auto parts = look_up_parts(vault, kDirectScope, message_ids, attachment_ids);
  if (!parts) {
    return std::unexpected(std::move(parts.error()));
  }

  std::vector<StoredMessage> messages;
  messages.reserve(rows.size());
  for (BareRow& row : rows) {
    StoredMessage& message = row.message;
    if (message.reply_to_msg_id) {
      // The quotation is opened with the reply's own peer id, which `quote_of` has found equal to
      // the target's. No quotation is a normal result; only a failed opening ends the read.
      auto preview = quote_of((*material)->vault_key, *targets, *message.reply_to_msg_id, message.peer_id);
      if (!preview) {
        return std::unexpected(std::move(preview.error()));
      }
      message.reply_preview = std::move(*preview);
    }
    // Filled before the move on the next line, which empties `message`.
    parts->fill(message, row.attachment_id);
    messages.push_back(std::move(message));
  }
  return messages;
}

}  // namespace

// Binds a sealed body to its row: message `m1` with peer `quor_x` gives `msg:m1:quor_x`. The
// writers in `message_rewrites.cpp` seal with the same string, so a changed format would leave
// stored texts impossible to open.
std::string message_associated_data(std::string_view message_id, std::string_view peer_id) {
  return fmt::format("msg:{}:{}", message_id, peer_id);
}

// The statement must already stand on a row selected with `kMessageRowColumns`; it is read but not
// moved on.
StoreResult<StoredMessage> read_message_row(ChatVault& vault, const sqlite::Statement& row) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  auto bare = read_bare_row((*material)->vault_key, row);
  if (!bare) {
    return std::unexpected(std::move(bare.error()));
  }
  std::vector<BareRow> rows;
  rows.push_back(std::move(*bare));
  auto messages = with_looked_up_parts(vault, std::move(rows));
  if (!messages) {
    return std::unexpected(std::move(messages.error()));
  }
  // One row went in and one message comes out for each, so the list has a first element here.
  return std::move(messages->front());
}

// Reads the statement to its end before looking up the other parts, and keeps the order of the
// query. The first row that fails discards those read before it.
StoreResult<std::vector<StoredMessage>> read_message_rows(ChatVault& vault, sqlite::Statement& statement) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  std::vector<BareRow> rows;
  for (;;) {
    auto row = sql::next_row(statement);
    if (!row) {
      return std::unexpected(std::move(row.error()));
    }
    if (!*row) {
      break;
    }
    auto bare = read_bare_row((*material)->vault_key, statement);
    if (!bare) {
      return std::unexpected(std::move(bare.error()));
    }
    rows.push_back(std::move(*bare));
  }
  return with_looked_up_parts(vault, std::move(rows));
}

StoreResult<std::optional<OutgoingRow>> find_live_outgoing_message(ChatVault& vault, std::string_view peer_id,
                                                                   std::string_view message_id) {
  const std::string query = fmt::format(
      "SELECT {} FROM messages WHERE id = ?1 AND peer_id = ?2 AND direction = 'outgoing' AND is_deleted = 0",
      kMessageRowColumns);
  // The statement comes back standing on its row, so the message and then the attachment id can be
  // read from it. No match is an empty result, not an error.
  auto statement = sql::first_row(vault.connection(), query, message_id, peer_id);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  if (!*statement) {
    return std::optional<OutgoingRow>{};
  }
  auto message = read_message_row(vault, **statement);
  if (!message) {
    return std::unexpected(std::move(message.error()));
  }
  constexpr int kAttachmentIdColumn = 9;
  // Read from the row a second time because the finished message does not carry the bare id, which
  // the caller gets beside it.
  auto attachment_id = sql::lift((*statement)->column_optional_text(kAttachmentIdColumn));
  if (!attachment_id) {
    return std::unexpected(std::move(attachment_id.error()));
  }
  return std::optional<OutgoingRow>{OutgoingRow{std::move(*message), std::move(*attachment_id)}};
}

// Follows the same rules as a page: nothing for an unknown message or one of another conversation,
// the fixed text for a deleted one.
StoreResult<std::optional<std::string>> load_dm_reply_preview(ChatVault& vault, std::string_view peer_id,
                                                              std::string_view target_message_id) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // The look-up takes owned strings, so the id is copied once and then serves as the key for
  // `quote_of` too.
  const std::string ids[] = {std::string(target_message_id)};
  auto targets = load_reply_targets(vault, ids);
  if (!targets) {
    return std::unexpected(std::move(targets.error()));
  }
  return quote_of((*material)->vault_key, *targets, ids[0], peer_id);
}

// Serves direct and workspace messages alike. The scope narrows reactions and stars, while
// attachments are found by their id alone. A failure in attachments or reactions ends the look-up.
StoreResult<LookedUpParts> look_up_parts(ChatVault& vault, std::string_view scope,
                                         std::span<const std::string> message_ids,
                                         std::span<const std::string> attachment_ids) {
  auto attachments = load_attachment_metas(vault, attachment_ids);
  if (!attachments) {
    return std::unexpected(std::move(attachments.error()));
  }
  auto reactions = load_reactions_of(vault, scope, message_ids);
  if (!reactions) {
    return std::unexpected(std::move(reactions.error()));
  }
  return LookedUpParts{std::move(*attachments), std::move(*reactions), starred_among(vault, scope, message_ids)};
}

// Groups the rows by message and then by emoji. They arrive by time, then in storing order, and
// are appended as they come, so the peers of an emoji stay in that order while the inner map sorts
// the emoji. A message without reactions has no entry in the result.
StoreResult<std::unordered_map<std::string, std::vector<ReactionSummary>>> load_reactions_of(
    ChatVault& vault, std::string_view scope, std::span<const std::string> message_ids) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  const std::string& local_peer_id = (*material)->peer_id;
  // The scope takes the first parameter, so the ids are numbered from 2.
  static const std::string query = fmt::format(
      "SELECT message_id, emoji, peer_id FROM message_reactions WHERE scope = ?1 AND message_id IN ({}) "
      "ORDER BY updated_at_ms ASC, rowid ASC",
      sql::id_parameters(2));
  // std::string compares by bytes, which gives the emoji order the page expects.
  std::unordered_map<std::string, std::map<std::string, std::vector<std::string>>> peers_by_message;
  auto listed = sql::for_each_row_among(
      vault.connection(), query, message_ids,
      [&](RowReader& columns) {
        std::string message_id = columns.text(0);
        std::string emoji = columns.text(1);
        std::string peer = columns.text(2);
        peers_by_message[std::move(message_id)][std::move(emoji)].push_back(std::move(peer));
      },
      scope);
  if (!listed) {
    return std::unexpected(std::move(listed.error()));
  }
  std::unordered_map<std::string, std::vector<ReactionSummary>> reactions;
  for (auto& [message_id, peers_by_emoji] : peers_by_message) {
    std::vector<ReactionSummary>& summaries = reactions[message_id];
    summaries.reserve(peers_by_emoji.size());
    for (auto& [emoji, peers] : peers_by_emoji) {
      // Has to be worked out before the next line moves the peers away.
      const bool mine = std::ranges::find(peers, local_peer_id) != peers.end();
      // Braces evaluate their values from left to right, so the count is taken before the list is
      // moved. With parentheses that order would not be guaranteed and the count could read 0.
      // Three peers on one emoji give a count of 3 and the three ids.
      summaries.push_back(ReactionSummary{emoji, peers.size(), std::move(peers), mine});
    }
  }
  return reactions;
}

StoreResult<std::vector<ReactionSummary>> load_reactions(ChatVault& vault, std::string_view scope,
                                                         std::string_view message_id) {
  const std::string ids[] = {std::string(message_id)};
  auto reactions = load_reactions_of(vault, scope, ids);
  if (!reactions) {
    return std::unexpected(std::move(reactions.error()));
  }
  auto found = reactions->find(ids[0]);
  // A message nobody reacted to is missing from the map and reads as an empty list.
  return found == reactions->end() ? std::vector<ReactionSummary>{} : std::move(found->second);
}

}  // namespace quorvane::store
