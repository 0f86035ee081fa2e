/*
 * Reads the local user's own undeleted posts back from storage and encrypts them anew for the
 * workspace's current epoch. A stored post is opened with the vault key, its thread root is turned
 * into the id other devices know, its attachment is fetched, and the result is encrypted with the
 * epoch state, which is then saved. Posts can be fetched singly or by epoch, and one entry point
 * goes straight from a post id to the ciphertext.
 */
#include "store/space/space_post_again.hpp"

#include <utility>

#include "crypto/group/group_message.hpp"
#include "store/attachments.hpp"
#include "store/sealed_text.hpp"
#include "store/space/space_epochs.hpp"
#include "store/space/space_post_ids.hpp"
#include "store/space/space_reading.hpp"
#include "store/space/space_support.hpp"

namespace quorvane::store::space {

namespace {

// The column order is a contract with own_post_from, which reads by position. The trailing space
// lets callers append their WHERE clause directly.
constexpr std::string_view kOwnPostColumns =
    "SELECT id, space_id, channel_id, thread_root_id, body_ciphertext, sent_at_ms, expires_at_ms, attachment_id "
    "FROM space_messages ";

OwnPost own_post_from(RowReader& row) {
  return OwnPost{row.text(0),  row.text(1),           row.text(2),           row.optional_text(3),
                 row.blob(4), row.int64(5), row.optional_int64(6), row.optional_text(7)};
}

}  // namespace

StoreResult<std::optional<OwnPost>> own_live_post(ChatVault& vault, std::string_view post_id) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // Another member's post and a deleted one both fall out in the WHERE clause, so they give none,
  // just like an unknown id, and not an error.
  return sql::query_optional(vault.connection(),
                             std::string(kOwnPostColumns) + "WHERE id = ?1 AND sender_peer_id = ?2 AND is_deleted = 0",
                             own_post_from, post_id, (*material)->peer_id);
}

StoreResult<std::vector<OwnPost>> own_live_posts_of_epoch(ChatVault& vault, std::string_view space_id,
                                                          std::uint64_t epoch) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // The id breaks ties between posts with equal sent_at_ms, which keeps the order the same from
  // call to call.
  return sql::query_rows(vault.connection(),
                         std::string(kOwnPostColumns) +
                             "WHERE space_id = ?1 AND sender_peer_id = ?2 AND epoch = ?3 AND is_deleted = 0 "
                             "ORDER BY sent_at_ms, id",
                         own_post_from, space_id, (*material)->peer_id, as_db_int(epoch));
}

StoreResult<std::optional<PostSealedAgain>> seal_post_again(ChatVault& vault, const OwnPost& post) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  const std::string& me = (*material)->peer_id;
  // The associated data is rebuilt from the post's id, space and channel. It has to equal what the
  // body was sealed with, or opening fails, so these fields must be passed as stored.
  auto text = open_sealed_text((*material)->vault_key,
                               space_message_associated_data(post.id, post.space_id, post.channel_id), post.body);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  std::optional<std::string> wire_root;
  if (post.thread_root_id) {
    // The stored root may be a sender-scoped row id such as "m1@bob", which is local to this
    // device. This yields the bare "m1", or an error when "m1" would reach a different row, and
    // then nothing is sealed.
    auto named = outgoing_reference(vault, *post.thread_root_id, post.space_id, post.channel_id, me);
    if (!named) {
      return std::unexpected(std::move(named.error()));
    }
    wire_root = std::move(*named);
  }
  std::optional<crypto::ChunkedAttachment> file;
  if (post.attachment_id) {
    auto as_sent = stored_attachment_as_sent(vault, *post.attachment_id);
    // Only this kind of error means the post is skipped with none; other failures are passed on to
    // the caller.
    if (!as_sent && as_sent.error().is<StoreError::InvalidSpaceOperation>()) {
      return std::nullopt;  // its file is no longer here to send
    }
    if (!as_sent) {
      return std::unexpected(std::move(as_sent.error()));
    }
    file = std::move(*as_sent);
  }
  // The epoch used is the workspace's present one, whatever epoch the post was first stored under.
  // It is loaded after the text, root and file are settled, so a post that drops out earlier does
  // not touch the sender chain.
  auto current = get_space_epoch_num(vault, post.space_id);
  if (!current) {
    return std::unexpected(std::move(current.error()));
  }
  auto state = load_space_epoch(vault, post.space_id, *current);
  if (!state) {
    return std::unexpected(std::move(state.error()));
  }
  // Encrypting advances the sender chain inside the loaded state. The id and times come from the
  // stored row, so the new copy still stands for the same post.
  auto ciphertext = crypto::group::encrypt_message_full(
      *state, (*material)->identity, post.channel_id, std::move(wire_root), post.id, std::move(*text),
      file ? std::optional(file->payload) : std::nullopt, post.expires_at_ms, post.sent_at_ms);
  if (!ciphertext) {
    return std::unexpected(StoreError(std::move(ciphertext.error())));
  }
  // The advanced chain must be saved before the ciphertext leaves. Otherwise the next load would
  // start from the old position and use the same chain step for another message. If saving fails,
  // the ciphertext is dropped.
  if (auto saved = save_space_epoch(vault, *state); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return PostSealedAgain{.ciphertext = std::move(*ciphertext), .file = std::move(file)};
}

StoreResult<std::optional<crypto::group::GroupCiphertext>> seal_own_post_again(ChatVault& vault,
                                                                                std::string_view post_id) {
  auto post = own_live_post(vault, post_id);
  // Two outcomes share this branch: a failed lookup passes its error on, while a lookup that found
  // no post becomes none.
  if (!post || !*post) {
    return post ? StoreResult<std::optional<crypto::group::GroupCiphertext>>(std::nullopt)
                : std::unexpected(std::move(post.error()));
  }
  auto again = seal_post_again(vault, **post);
  if (!again || !*again) {
    return again ? StoreResult<std::optional<crypto::group::GroupCiphertext>>(std::nullopt)
                 : std::unexpected(std::move(again.error()));
  }
  // Only the ciphertext is handed on; a caller that also has to send the file's chunks needs
  // seal_post_again.
  return std::move((*again)->ciphertext);
}

}  // namespace quorvane::store::space
