#include "store/space/space_lost_changes.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json/codec.hpp"
#include "crypto/group/group_message.hpp"
#include "store/attachments.hpp"
#include "store/sealed_text.hpp"
#include "store/space/space_epochs.hpp"
#include "store/space/space_fanout.hpp"
#include "store/space/space_membership.hpp"
#include "store/space/space_outbox.hpp"
#include "store/space/space_post_ids.hpp"
#include "store/space/space_reading.hpp"
#include "store/space/space_support.hpp"

namespace quorvane::store::space {
namespace {

using crypto::group::SpaceControlAction;

// The change again, through the same operation the user's command runs.
class ChangeAgain {
 public:
  ChangeAgain(ChatVault& vault, std::string_view space_id) : vault_(vault), space_id_(space_id) {}

  std::optional<StoreResult<SpaceChange>> operator()(const SpaceControlAction::AddMember& action) const {
    return invite_member_to_space(vault_, space_id_, action.member.peer_id, action.member.role);
  }
  std::optional<StoreResult<SpaceChange>> operator()(const SpaceControlAction::RemoveMember& action) const {
    return remove_member_from_space(vault_, space_id_, action.peer_id);
  }
  std::optional<StoreResult<SpaceChange>> operator()(const SpaceControlAction::SetMemberRole& action) const {
    return set_space_member_role(vault_, space_id_, action.peer_id, action.role);
  }
  std::optional<StoreResult<SpaceChange>> operator()(const SpaceControlAction::RotateEpoch& action) const {
    return rotate_space_epoch(vault_, space_id_, action.reason);
  }
  template <class Other>
  std::optional<StoreResult<SpaceChange>> operator()(const Other&) const {
    return std::nullopt;  // changes within an epoch never lose
  }

 private:
  ChatVault& vault_;
  std::string_view space_id_;
};

// A refusal says the change no longer fits the winner's state.
bool no_longer_applies(const StoreError& error) {
  return error.is<StoreError::PermissionDenied>() || error.is<StoreError::ContactNotFound>() ||
         error.is<StoreError::InvalidSpaceOperation>();
}

struct OwnPost {
  std::string id;
  std::string channel_id;
  std::optional<std::string> thread_root_id;
  std::vector<std::uint8_t> body;
  std::int64_t sent_at_ms = 0;
  std::optional<std::int64_t> expires_at_ms;
  std::optional<std::string> attachment_id;
};

}  // namespace

StoreResult<LostChange> make_lost_change_again(ChatVault& vault, const crypto::group::SignedSpaceCommit& lost) {
  std::optional<StoreResult<SpaceChange>> again = std::visit(ChangeAgain(vault, lost.space_id), lost.action.value);
  if (!again) {
    return LostChange::NotAChange;
  }
  if (!*again) {
    if (no_longer_applies(again->error())) {
      return LostChange::NoLongerApplies;
    }
    return std::unexpected(std::move(again->error()));
  }
  if (auto kept = keep_space_copies(vault, lost.space_id, SealedForMembers{.envelopes = (*again)->envelopes}); !kept) {
    return std::unexpected(std::move(kept.error()));
  }
  return LostChange::MadeAgain;
}

StoreResult<bool> reseal_own_posts_of_epoch(ChatVault& vault, std::string_view space_id, std::uint64_t epoch) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  const std::string me = (*material)->peer_id;
  std::vector<OwnPost> posts;
  auto listed = for_each_row(
      vault,
      "SELECT id, channel_id, thread_root_id, body_ciphertext, sent_at_ms, expires_at_ms, attachment_id "
      "FROM space_messages WHERE space_id = ?1 AND sender_peer_id = ?2 AND epoch = ?3 AND is_deleted = 0 "
      "ORDER BY sent_at_ms, id",
      [&](RowReader& row) -> StoreResult<void> {
        posts.push_back(OwnPost{row.text(0), row.text(1), row.optional_text(2), row.blob(3), row.int64(4),
                                row.optional_int64(5), row.optional_text(6)});
        return {};
      },
      space_id, me, as_db_int(epoch));
  if (!listed) {
    return std::unexpected(std::move(listed.error()));
  }
  auto current = get_space_epoch_num(vault, space_id);
  if (!current) {
    return std::unexpected(std::move(current.error()));
  }
  bool kept_any = false;
  for (const OwnPost& post : posts) {
    auto text = open_sealed_text((*material)->vault_key, space_message_associated_data(post.id, space_id,
                                                                                       post.channel_id),
                                 post.body);
    if (!text) {
      return std::unexpected(std::move(text.error()));
    }
    std::optional<std::string> wire_root;
    if (post.thread_root_id) {
      auto named = outgoing_reference(vault, *post.thread_root_id, space_id, post.channel_id, me);
      if (!named) {
        return std::unexpected(std::move(named.error()));
      }
      wire_root = std::move(*named);
    }
    // The file goes as it went: its announcement in the post, its chunks
    // after each member's copy.
    std::optional<crypto::ChunkedAttachment> file;
    if (post.attachment_id) {
      auto as_sent = stored_attachment_as_sent(vault, *post.attachment_id);
      if (!as_sent && as_sent.error().is<StoreError::InvalidSpaceOperation>()) {
        continue;  // its file is no longer here to send
      }
      if (!as_sent) {
        return std::unexpected(std::move(as_sent.error()));
      }
      file = std::move(*as_sent);
    }
    auto state = load_space_epoch(vault, space_id, *current);
    if (!state) {
      return std::unexpected(std::move(state.error()));
    }
    auto ciphertext = crypto::group::encrypt_message_full(*state, (*material)->identity, post.channel_id, wire_root,
                                                          post.id, std::move(*text),
                                                          file ? std::optional(file->payload) : std::nullopt,
                                                          post.expires_at_ms, post.sent_at_ms);
    if (!ciphertext) {
      return std::unexpected(StoreError(std::move(ciphertext.error())));
    }
    if (auto saved = save_space_epoch(vault, *state); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
    if (auto updated = sql::execute(vault.connection(),
                                    "UPDATE space_messages SET epoch = ?2, generation = ?3, proof_json = ?4 WHERE id = ?1",
                                    post.id, as_db_int(ciphertext->epoch), std::int64_t{ciphertext->generation},
                                    json::to_compact(build_space_ciphertext_proof(*ciphertext)));
        !updated) {
      return std::unexpected(std::move(updated.error()));
    }
    auto envelopes =
        fanout_space_event(vault, space_id, crypto::group::SpaceWireEvent{std::move(*ciphertext)}, std::nullopt);
    if (!envelopes) {
      return std::unexpected(std::move(envelopes.error()));
    }
    std::optional<std::string_view> chunked_file;
    if (file && !file->chunks.empty()) {
      chunked_file = *post.attachment_id;
    }
    if (auto kept = keep_space_copies(vault, space_id,
                                      SealedForMembers{
                                          .envelopes = *envelopes, .post_id = post.id, .file_attachment_id = chunked_file});
        !kept) {
      return std::unexpected(std::move(kept.error()));
    }
    kept_any = kept_any || !envelopes->empty();
  }
  return kept_any;
}

}  // namespace quorvane::store::space
