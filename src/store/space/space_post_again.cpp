#include "store/space/space_post_again.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/group/group_message.hpp"
#include "store/attachments.hpp"
#include "store/sealed_text.hpp"
#include "store/space/space_epochs.hpp"
#include "store/space/space_post_ids.hpp"
#include "store/space/space_reading.hpp"
#include "store/space/space_support.hpp"

namespace quorvane::store::space {

namespace {

struct OwnPostRow {
  std::string space_id;
  std::string channel_id;
  std::optional<std::string> thread_root_id;
  std::vector<std::uint8_t> body;
  std::int64_t sent_at_ms = 0;
  std::optional<std::int64_t> expires_at_ms;
  std::optional<std::string> attachment_id;
};

}  // namespace

StoreResult<std::optional<crypto::group::GroupCiphertext>> seal_own_post_again(ChatVault& vault,
                                                                                std::string_view post_id) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  const std::string me = (*material)->peer_id;
  auto found = sql::query_optional(
      vault.connection(),
      "SELECT space_id, channel_id, thread_root_id, body_ciphertext, sent_at_ms, expires_at_ms, attachment_id "
      "FROM space_messages WHERE id = ?1 AND sender_peer_id = ?2 AND is_deleted = 0",
      [](RowReader& row) {
        return OwnPostRow{row.text(0), row.text(1), row.optional_text(2), row.blob(3), row.int64(4),
                          row.optional_int64(5), row.optional_text(6)};
      },
      post_id, me);
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  if (!*found) {
    return std::nullopt;
  }
  const OwnPostRow& post = **found;
  auto text = open_sealed_text((*material)->vault_key,
                               space_message_associated_data(post_id, post.space_id, post.channel_id), post.body);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  std::optional<std::string> wire_root;
  if (post.thread_root_id) {
    auto named = outgoing_reference(vault, *post.thread_root_id, post.space_id, post.channel_id, me);
    if (!named) {
      return std::unexpected(std::move(named.error()));
    }
    wire_root = std::move(*named);
  }
  std::optional<crypto::AttachmentPayload> file;
  if (post.attachment_id) {
    auto as_sent = stored_attachment_as_sent(vault, *post.attachment_id);
    if (!as_sent && as_sent.error().is<StoreError::InvalidSpaceOperation>()) {
      return std::nullopt;
    }
    if (!as_sent) {
      return std::unexpected(std::move(as_sent.error()));
    }
    file = std::move(as_sent->payload);
  }
  auto current = get_space_epoch_num(vault, post.space_id);
  if (!current) {
    return std::unexpected(std::move(current.error()));
  }
  auto state = load_space_epoch(vault, post.space_id, *current);
  if (!state) {
    return std::unexpected(std::move(state.error()));
  }
  auto ciphertext =
      crypto::group::encrypt_message_full(*state, (*material)->identity, post.channel_id, std::move(wire_root),
                                          std::string(post_id), std::move(*text), std::move(file), post.expires_at_ms,
                                          post.sent_at_ms);
  if (!ciphertext) {
    return std::unexpected(StoreError(std::move(ciphertext.error())));
  }
  if (auto saved = save_space_epoch(vault, *state); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return std::move(*ciphertext);
}

}  // namespace quorvane::store::space
