/*
 * Stores, sends and lists the messages of workspace channels. A post runs through one transaction:
 * the attachment is saved, the epoch's state loaded, the text encrypted into a wire event, the
 * advanced state saved, the own row inserted and the event fanned out, so a failure on the way
 * leaves neither a row nor an advanced chain. Bodies are sealed with the vault key on insertion
 * and opened again by one row reader, which relies on the column order the query builders give it.
 * Attachments, reactions and stars are added to the listed rows afterwards, in bulk. File chunks
 * and huddle signals are signed here too, but get no message row.
 */
#include "store/space/space_messages.hpp"

#include <utility>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "crypto/group/group_message.hpp"
#include "crypto/group/signed_channel_events.hpp"
#include "store/attachments.hpp"
#include "store/message_expiry.hpp"
#include "store/message_rows.hpp"
#include "store/message_size.hpp"
#include "store/message_stars.hpp"
#include "store/newest_window.hpp"
#include "store/page_parts.hpp"
#include "store/sealed_json.hpp"
#include "store/sealed_text.hpp"
#include "store/space/space_epochs.hpp"
#include "store/space/space_fanout.hpp"
#include "store/space/space_lifecycle.hpp"
#include "store/space/space_post_ids.hpp"
#include "store/space/space_reading.hpp"
#include "store/space/space_support.hpp"

namespace quorvane::store::space {
namespace {

// read_bare_row reads by position, and these thirteen columns are its indexes 0 to 12. The
// trailing comma lets the builders add the reply count (13) and the latest reply's time (14)
// before the tail.
constexpr std::string_view kMessageColumns =
    "id, space_id, channel_id, thread_root_id, sender_peer_id, sender_name, sender_role, epoch, generation, "
    "body_ciphertext, sent_at_ms, transport, proof_json, ";
// Indexes 15 to 18; the pin flag (19) and the pending flag (20) follow. A column added here or
// above shifts the later indexes in read_bare_row.
constexpr std::string_view kTailColumns = "attachment_id, edited_at_ms, expires_at_ms, is_deleted, ";
// Whether an own post's copy for a member waits for a road's confirmation.
constexpr std::string_view kPendingColumn = ", EXISTS (SELECT 1 FROM space_outbox o WHERE o.post_id = m.id) ";

// A row's own columns with its text opened; the attachment, reactions and
// star come from other tables afterwards.
struct BareRow {
  StoredSpaceMessage message;
  std::optional<std::string> attachment_id;
};

// Turns one row into a message, opening its body and parsing its proof. A row that cannot be read,
// opened or parsed is an error, which list_rows passes on: the whole listing fails rather than
// silently missing a message.
StoreResult<BareRow> read_bare_row(const crypto::VaultKey& key, RowReader& row) {
  BareRow bare;
  StoredSpaceMessage& message = bare.message;
  message.id = row.text(0);
  message.space_id = row.text(1);
  message.channel_id = row.text(2);
  message.thread_root_id = row.optional_text(3);
  message.sender_peer_id = row.text(4);
  message.sender_name = row.text(5);
  message.sender_role = read_space_role(row.text(6));
  message.epoch = read_epoch(row.int64(7));
  message.generation = as_u32(row.int64(8));
  const std::vector<std::uint8_t> body = row.blob(9);
  message.sent_at_ms = row.int64(10);
  message.transport = row.text(11);
  const std::string proof_json = row.text(12);
  message.reply_count = as_u32(row.int64(13));
  message.last_reply_at_ms = row.optional_int64(14);
  bare.attachment_id = row.optional_text(15);
  message.edited_at_ms = row.optional_int64(16);
  message.expires_at_ms = row.optional_int64(17);
  message.is_deleted = row.int64(18) != 0;
  const bool pinned = row.int64(19) != 0;
  message.delivery_pending = row.int64(20) != 0;
  // The getters return plain values, so a failed read shows up only here. It has to be checked
  // before the ids and the body are used for opening the text.
  if (auto failed = row.failure()) {
    return std::unexpected(std::move(*failed));
  }
  // A tombstone's body is not opened, so its text stays empty. The associated data has to be built
  // from the same three ids insert_space_message sealed with, or opening fails.
  if (!message.is_deleted) {
    auto text = open_sealed_text(key, space_message_associated_data(message.id, message.space_id, message.channel_id),
                                 body);
    if (!text) {
      return std::unexpected(std::move(text.error()));
    }
    message.text = std::move(*text);
  }
  auto proof = json::from_text<SpaceCiphertextProof>(proof_json);
  if (!proof) {
    return std::unexpected(StoreError(std::move(proof.error())));
  }
  message.proof = std::move(*proof);
  // A deleted message is never reported as pinned, even if its row still carries the flag.
  message.is_pinned = pinned && !message.is_deleted;
  return bare;
}

// The rows with their attachments, reactions and stars, each kind looked up
// for all of them at once.
StoreResult<std::vector<StoredSpaceMessage>> with_looked_up_parts(ChatVault& vault, std::vector<BareRow> rows) {
  std::vector<std::string> message_ids;
  std::vector<std::string> attachment_ids;
  for (const BareRow& row : rows) {
    message_ids.push_back(row.message.id);
    // A tombstone's attachment is left out of the lookup, even when the row still names one.
    if (row.attachment_id && !row.message.is_deleted) {
      attachment_ids.push_back(*row.attachment_id);
    }
  }
  auto parts = look_up_parts(vault, kSpaceScope, message_ids, attachment_ids);
  if (!parts) {
    return std::unexpected(std::move(parts.error()));
  }
  std::vector<StoredSpaceMessage> messages;
  messages.reserve(rows.size());
  for (BareRow& row : rows) {
    StoredSpaceMessage& message = row.message;
    parts->fill(message, row.attachment_id);
    messages.push_back(std::move(message));
  }
  return messages;
}

// The common path of the listings: purge, read and open the rows, then look up their parts. The
// arguments bind in order to ?1, ?2 and so on, so a caller has to pass them in the order its query
// numbers them.
template <class... Args>
StoreResult<std::vector<StoredSpaceMessage>> list_rows(ChatVault& vault, const std::string& query, const Args&... args) {
  // The purge runs before the query so that expired messages are gone from the result; its own
  // failure does not stop the listing.
  static_cast<void>(purge_expired_messages(vault));
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  std::vector<BareRow> rows;
  const auto on_row = [&](RowReader& row) -> StoreResult<void> {
    auto bare = read_bare_row((*material)->vault_key, row);
    if (!bare) {
      return std::unexpected(std::move(bare.error()));
    }
    rows.push_back(std::move(*bare));
    return {};
  };
  if (auto listed = for_each_row(vault, query, on_row, args...); !listed) {
    return std::unexpected(std::move(listed.error()));
  }
  return with_looked_up_parts(vault, std::move(rows));
}

// A top-level message's columns, with its thread's size and latest reply.
std::string post_columns() {
  // The subqueries compare with m.id, so a query using these columns has to name its outer table
  // m. Deleted replies count as well, since their rows stay: three replies with one deleted still
  // give a count of 3 until the row itself is gone.
  return "SELECT " + std::string(kMessageColumns) +
         "(SELECT COUNT(*) FROM space_messages r WHERE r.space_id = m.space_id AND r.channel_id = m.channel_id AND "
         "r.thread_root_id = m.id), (SELECT MAX(r.sent_at_ms) FROM space_messages r WHERE r.space_id = m.space_id AND "
         "r.channel_id = m.channel_id AND r.thread_root_id = m.id), " +
         std::string(kTailColumns) + "is_pinned" + std::string(kPendingColumn);
}

// A reply's columns: a reply has no thread of its own and is never shown pinned.
std::string reply_columns() {
  // The constants 0, NULL and 0 take the places of reply count, latest reply and pin flag (13, 14
  // and 19), so replies go through the same reader as posts.
  return "SELECT " + std::string(kMessageColumns) + "0, NULL, " + std::string(kTailColumns) + "0" +
         std::string(kPendingColumn);
}

// The windows of one list of posts or replies (space ?1, channel ?2,
// `thread` the condition on the root), ?3 rows ending before the row ?4.
NewestWindowQueries space_windows(const std::string& columns, std::string_view thread) {
  // The {0} is left for NewestWindowQueries to fill with the table's name in each query it builds;
  // posts and replies differ in the root condition alone.
  const std::string list = "{0}.space_id = ?1 AND {0}.channel_id = ?2 AND {0}." + std::string(thread);
  return NewestWindowQueries(
      ListShape{.table = "space_messages", .columns = columns, .list = list, .limit = "?3", .before = "?4"});
}

}  // namespace

// Seals the text and files the message under its id; true means a new row was written. Reply
// count, reactions and star are not written, as they are counted or looked up on reading.
StoreResult<bool> insert_space_message(ChatVault& vault, const StoredSpaceMessage& message) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  auto sealed = seal_bytes((*material)->vault_key,
                           space_message_associated_data(message.id, message.space_id, message.channel_id),
                           as_bytes(message.text), vault.random());
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  std::optional<std::string> attachment_id;
  if (message.attachment) {
    attachment_id = message.attachment->attachment_id;
  }
  auto inserted = sql::execute(
      vault.connection(),
      "INSERT OR IGNORE INTO space_messages (id, space_id, channel_id, thread_root_id, sender_peer_id, sender_name, "
      "sender_role, epoch, generation, body_ciphertext, sent_at_ms, transport, proof_json, attachment_id, "
      "edited_at_ms, expires_at_ms, is_deleted, is_pinned) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
      "?13, ?14, ?15, ?16, ?17, ?18)",
      message.id, message.space_id, message.channel_id, message.thread_root_id, message.sender_peer_id,
      message.sender_name, crypto::group::name_of(message.sender_role), as_db_int(message.epoch),
      std::int64_t{message.generation}, std::span<const std::uint8_t>(*sealed), message.sent_at_ms, message.transport,
      json::to_compact(message.proof), attachment_id, message.edited_at_ms, message.expires_at_ms,
      std::int64_t{message.is_deleted ? 1 : 0}, std::int64_t{message.is_pinned ? 1 : 0});
  if (!inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  // OR IGNORE lets a conflicting insert succeed without writing, so the change count is what tells
  // a new message from one already stored. In that case the stored row stays as it was.
  return vault.connection().changes() > 0;
}

// Returns the number of rows changed; an unknown id gives 0, not an error.
StoreResult<std::uint64_t> update_space_message_transport(ChatVault& vault, std::string_view message_id,
                                                          std::string_view transport) {
  if (auto done = sql::execute(vault.connection(), "UPDATE space_messages SET transport = ?2 WHERE id = ?1",
                               message_id, transport);
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  return static_cast<std::uint64_t>(vault.connection().changes());
}

// An empty root means no root. Left as it was, it would count as a reply: the post would pass the
// announcement rule meant for top-level posts, and would be missing from the channel's list, which
// asks for a NULL root.
std::optional<std::string> thread_root_of(std::optional<std::string> root) {
  if (root && root->empty()) {
    return std::nullopt;
  }
  return root;
}

StoreResult<OutgoingSpaceMessage> encrypt_outgoing_space_message_with_attachment(
    ChatVault& vault, std::string_view space_id, std::string_view channel_id,
    std::optional<std::string> given_thread_root_id, std::string_view text,
    std::optional<crypto::AttachmentPayload> attachment, std::string_view transport) {
  const std::optional<std::string> thread_root_id = thread_root_of(std::move(given_thread_root_id));
  const std::string body = text::trim(text);
  if (!attachment && body.empty()) {
    return std::unexpected(invalid_operation("Message text or attachment is required"));
  }
  auto role = require_my_space_role(vault, space_id);
  if (!role) {
    return std::unexpected(std::move(role.error()));
  }
  auto policy = get_channel_write_policy(vault, space_id, channel_id);
  if (!policy) {
    return std::unexpected(std::move(policy.error()));
  }
  // The rule looks at top-level posts alone, so the root must already have gone through
  // thread_root_of. In such a channel a member may answer in a thread but not start one; a
  // moderator may do both.
  if (!thread_root_id && *policy == ChannelWritePolicy::ModeratorsAndAbove && !is_moderator_or_above(*role)) {
    return std::unexpected(permission_denied(
        "This announcement channel restricts top-level posts to Moderators and above (thread replies are allowed)"));
  }
  return atomically(vault, "post_space_message", [&]() -> StoreResult<OutgoingSpaceMessage> {
    std::optional<AttachmentMeta> meta;
    if (attachment) {
      auto material = unlocked(vault);
      if (!material) {
        return std::unexpected(std::move(material.error()));
      }
      // Saved inside the transaction, so the attachment's row does not outlive a post that a later
      // step refuses.
      auto saved = save_encrypted_attachment(vault, (*material)->peer_id, *attachment);
      if (!saved) {
        return std::unexpected(std::move(saved.error()));
      }
      meta = std::move(*saved);
    }
    auto material = unlocked(vault);
    if (!material) {
      return std::unexpected(std::move(material.error()));
    }
    auto sender_name = local_member_name(vault);
    if (!sender_name) {
      return std::unexpected(std::move(sender_name.error()));
    }
    // Filed here under the root's row; sent under the id the root's post has everywhere.
    std::optional<std::string> wire_root;
    if (thread_root_id) {
      auto named = outgoing_reference(vault, *thread_root_id, space_id, channel_id, (*material)->peer_id);
      if (!named) {
        return std::unexpected(std::move(named.error()));
      }
      wire_root = std::move(*named);
    }
    auto epoch = get_space_epoch_num(vault, space_id);
    if (!epoch) {
      return std::unexpected(std::move(epoch.error()));
    }
    // Encrypting advances this loaded copy; the stored epoch moves on only when save_space_epoch
    // writes it back.
    auto state = load_space_epoch(vault, space_id, *epoch);
    if (!state) {
      return std::unexpected(std::move(state.error()));
    }
    // Id and time are fixed before encrypting because both go into the ciphertext and into the own
    // row, and the two have to agree.
    const std::string message_id = uuid::v4(vault.random());
    const std::int64_t sent_at_ms = vault.clock().now_ms();
    auto ttl = sql::query_optional(
        vault.connection(), "SELECT disappearing_ttl_secs FROM space_channels WHERE space_id = ?1 AND channel_id = ?2",
        [](RowReader& row) { return row.int64(0); }, space_id, channel_id);
    if (!ttl) {
      return std::unexpected(std::move(ttl.error()));
    }
    // A channel without a row counts as having a timer of 0. The result goes into the ciphertext
    // as well as the row, so the members get the same expiry the sender stores.
    const std::optional<std::int64_t> expires_at_ms = expiry_after_timer(sent_at_ms, ttl->value_or(0));
    auto ciphertext = crypto::group::encrypt_message_full(*state, (*material)->identity, std::string(channel_id),
                                                          wire_root, message_id, body, attachment, expires_at_ms,
                                                          sent_at_ms);
    if (!ciphertext) {
      return std::unexpected(StoreError(std::move(ciphertext.error())));
    }
    // A post no member could be sent is refused before it is stored; the
    // epoch's chain is left as it was with the rest.
    const crypto::group::SpaceWireEvent event{std::move(*ciphertext)};
    if (!fits_one_envelope(event)) {
      return std::unexpected(message_too_long());
    }
    // A reference into event, which now owns the ciphertext. The row's epoch, generation and proof
    // are read through it, so event must not be moved from before the row is built.
    const auto& sealed = std::get<crypto::group::GroupCiphertext>(event.value);
    // The advanced chain has to be stored together with the post: otherwise the next post would
    // load the old state and encrypt from the same position again.
    if (auto saved = save_space_epoch(vault, *state); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
    // The row keeps the local root id, not wire_root, so that list_thread_replies finds it. A new
    // post has no replies, reactions or star yet, so the returned message needs no lookup.
    StoredSpaceMessage message{.id = message_id,
                               .space_id = std::string(space_id),
                               .channel_id = std::string(channel_id),
                               .thread_root_id = thread_root_id,
                               .sender_peer_id = (*material)->peer_id,
                               .sender_name = std::move(*sender_name),
                               .sender_role = *role,
                               .epoch = sealed.epoch,
                               .generation = sealed.generation,
                               .text = body,
                               .sent_at_ms = sent_at_ms,
                               .transport = std::string(transport),
                               .reply_count = 0,
                               .last_reply_at_ms = std::nullopt,
                               .proof = build_space_ciphertext_proof(sealed),
                               .attachment = std::move(meta),
                               .edited_at_ms = std::nullopt,
                               .expires_at_ms = expires_at_ms,
                               .is_deleted = false,
                               .is_pinned = false,
                               .is_starred = false,
                               .reactions = {}};
    if (auto inserted = insert_space_message(vault, message); !inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
    auto envelopes = fanout_space_event(vault, space_id, event, std::nullopt);
    if (!envelopes) {
      return std::unexpected(std::move(envelopes.error()));
    }
    return OutgoingSpaceMessage{std::move(message), std::move(*envelopes)};
  });
}

// Posts a file given as raw bytes: the post itself carries the payload that the split yields, and
// the chunks come back beside it as signed events in file_chunks. Without a file it is an ordinary
// post.
StoreResult<OutgoingSpaceMessage> encrypt_outgoing_space_with_raw_attachment(
    ChatVault& vault, std::string_view space_id, std::string_view channel_id,
    std::optional<std::string> thread_root_id, std::string_view text, std::optional<RawAttachmentInput> attachment,
    std::string_view transport) {
  if (!attachment) {
    return encrypt_outgoing_space_message_with_attachment(vault, space_id, channel_id, std::move(thread_root_id), text,
                                                          std::nullopt, transport);
  }
  // This transaction encloses the one the inner post opens, so a failure while signing the chunks
  // also undoes the post already stored and the chain it advanced.
  return atomically(vault, "post_space_file", [&]() -> StoreResult<OutgoingSpaceMessage> {
    auto meta = save_raw_encrypted_attachment(vault, attachment->attachment_id, attachment->filename,
                                              attachment->mime_type, attachment->bytes);
    if (!meta) {
      return std::unexpected(std::move(meta.error()));
    }
    auto split = crypto::AttachmentPayload::split_for_chunked_transfer(
        attachment->attachment_id, attachment->filename, attachment->mime_type, attachment->bytes);
    if (!split) {
      return std::unexpected(StoreError(std::move(split.error())));
    }
    // Only the payload is moved out of split; its chunks are still needed for signing below.
    auto posted = encrypt_outgoing_space_message_with_attachment(vault, space_id, channel_id, std::move(thread_root_id),
                                                                 text, std::move(split->payload), transport);
    if (!posted) {
      return std::unexpected(std::move(posted.error()));
    }
    // The returned message gets the details from saving the raw bytes in place of those the inner
    // call took from the payload.
    posted->message.attachment = std::move(*meta);
    auto chunks = sign_space_file_chunks(vault, space_id, attachment->attachment_id, split->chunks);
    if (!chunks) {
      return std::unexpected(std::move(chunks.error()));
    }
    posted->file_chunks = std::move(*chunks);
    return std::move(*posted);
  });
}

// Gives one signed event per chunk, in order, each naming its index and the total: three chunks
// become 0, 1 and 2 of 3. No chunks give an empty list. If one signature fails, the events made so
// far are discarded and the error is returned.
StoreResult<std::vector<crypto::group::SpaceWireEvent>> sign_space_file_chunks(
    ChatVault& vault, std::string_view space_id, std::string_view attachment_id,
    std::span<const std::vector<std::uint8_t>> chunks) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // A sender makes at most 64 chunks, so the count fits the wire's 16 bits.
  const auto total = static_cast<std::uint16_t>(chunks.size());
  std::vector<crypto::group::SpaceWireEvent> events;
  events.reserve(total);
  for (std::uint16_t index = 0; index < total; ++index) {
    auto chunk = crypto::group::SignedSpaceFileChunk::build_and_sign((*material)->identity, std::string(space_id),
                                                                     std::string(attachment_id), index, total,
                                                                     chunks[index], vault.clock().now_ms());
    if (!chunk) {
      return std::unexpected(StoreError(std::move(chunk.error())));
    }
    events.push_back(crypto::group::SpaceWireEvent{std::move(*chunk)});
  }
  return events;
}

StoreResult<std::vector<StoredSpaceMessage>> list_space_messages(ChatVault& vault, std::string_view space_id,
                                                                 std::string_view channel_id, std::uint32_t limit,
                                                                 std::optional<std::string_view> before) {
  // Built on the first call and kept, since the query text depends on nothing a call passes in.
  // The root condition has no parameter of its own, so four arguments are enough.
  static const NewestWindowQueries windows = space_windows(post_columns(), "thread_root_id IS NULL");
  return list_rows(vault, windows.ending(before), space_id, channel_id, std::int64_t{limit}, before);
}

StoreResult<std::vector<StoredSpaceMessage>> list_oldest_space_messages(ChatVault& vault, std::string_view space_id,
                                                                        std::string_view channel_id,
                                                                        std::uint32_t limit) {
  // Posts sent in the same millisecond fall back to rowid, so their order does not change from one
  // call to the next.
  static const std::string query = post_columns() +
                                   "FROM space_messages m WHERE space_id = ?1 AND channel_id = ?2 AND "
                                   "thread_root_id IS NULL ORDER BY sent_at_ms ASC, m.rowid ASC LIMIT ?3";
  return list_rows(vault, query, space_id, channel_id, std::int64_t{limit});
}

StoreResult<std::vector<StoredSpaceMessage>> list_thread_replies(ChatVault& vault, std::string_view space_id,
                                                                 std::string_view channel_id,
                                                                 std::string_view thread_root_id, std::uint32_t limit,
                                                                 std::optional<std::string_view> before) {
  static const NewestWindowQueries windows = space_windows(reply_columns(), "thread_root_id = ?5");
  // The root is passed last because its condition is numbered ?5, after the limit (?3) and the row
  // the window ends before (?4).
  return list_rows(vault, windows.ending(before), space_id, channel_id, std::int64_t{limit}, before, thread_root_id);
}

// Signs a huddle signal for one peer or, without a target, for the workspace's members. The sender
// must hold a role in the space; no message row is written and no transaction is opened here.
StoreResult<std::vector<OutgoingSpaceEnvelope>> encrypt_space_huddle_signal(
    ChatVault& vault, std::string_view space_id, std::string_view channel_id,
    std::optional<std::string> target_peer_id, HuddleSignalKind kind, bool muted, std::optional<std::string> sdp,
    std::optional<std::string> candidate_json) {
  if (auto role = require_my_space_role(vault, space_id); !role) {
    return std::unexpected(std::move(role.error()));
  }
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  auto signal = crypto::group::SignedSpaceHuddleSignal::build_and_sign(
      (*material)->identity, std::string(space_id), std::string(channel_id), target_peer_id, kind, muted,
      std::move(sdp), std::move(candidate_json), vault.clock().now_ms());
  if (!signal) {
    return std::unexpected(StoreError(std::move(signal.error())));
  }
  const crypto::group::SpaceWireEvent event{std::move(*signal)};
  if (target_peer_id) {
    std::vector<OutgoingSpaceEnvelope> envelopes;
    // A signal that cannot be wrapped for the peer gives an empty list instead of an error, so
    // callers have to expect a success with nothing to send.
    if (auto wrapped = wrap_space_event_for_peer(vault, *target_peer_id, event)) {
      envelopes.push_back(std::move(*wrapped));
    }
    return envelopes;
  }
  return fanout_space_event(vault, space_id, event, std::nullopt);
}

}  // namespace quorvane::store::space
