/*
 * Restores the user's own work after a commit for the same epoch has won over theirs. A lost
 * membership change is run again through its ordinary operation, and live posts of the losing
 * epoch are sealed anew with their rows updated in place. Both hand the new envelopes to
 * keep_space_copies. They build on whatever state is current, so the winner must be applied before
 * either is called. Neither opens an atomic block around its whole work.
 */
#include "store/space/space_lost_changes.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json/codec.hpp"
#include "store/space/space_epochs.hpp"
#include "store/space/space_fanout.hpp"
#include "store/space/space_membership.hpp"
#include "store/space/space_outbox.hpp"
#include "store/space/space_post_again.hpp"
#include "store/space/space_reading.hpp"
#include "store/space/space_support.hpp"

namespace quorvane::store::space {
namespace {

using crypto::group::SpaceControlAction;

// The change again, through the same operation the user's command runs.
class ChangeAgain {
 public:
  // Holds a reference and a view, so it must not outlive the vault or the commit; it is used only
  // as a temporary within one visit.
  ChangeAgain(ChatVault& vault, std::string_view space_id) : vault_(vault), space_id_(space_id) {}

  // Only the peer id and role are reused. The name and keys are read from the contacts again, and
  // the joining epoch is worked out afresh.
  std::optional<StoreResult<SpaceChange>> operator()(const SpaceControlAction::AddMember& action) const {
    return invite_member_to_space(vault_, space_id_, action.member.peer_id, action.member.role);
  }
  // The lost commit's epoch number and secret are not reused; here, as in the other overloads, the
  // operation draws new ones on top of the current epoch.
  std::optional<StoreResult<SpaceChange>> operator()(const SpaceControlAction::RemoveMember& action) const {
    return remove_member_from_space(vault_, space_id_, action.peer_id);
  }
  std::optional<StoreResult<SpaceChange>> operator()(const SpaceControlAction::SetMemberRole& action) const {
    return set_space_member_role(vault_, space_id_, action.peer_id, action.role);
  }
  std::optional<StoreResult<SpaceChange>> operator()(const SpaceControlAction::RotateEpoch& action) const {
    return rotate_space_epoch(vault_, space_id_, action.reason);
  }
  // Catches the actions without an overload of their own. The empty optional keeps "nothing to
  // repeat" apart from a repeat that failed.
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


}  // namespace

StoreResult<LostChange> make_lost_change_again(ChatVault& vault, const crypto::group::SignedSpaceCommit& lost) {
  // Three outcomes are nested here: no optional, an optional holding an error, and an optional
  // holding the change.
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
  auto posts = own_live_posts_of_epoch(vault, space_id, epoch);
  if (!posts) {
    return std::unexpected(std::move(posts.error()));
  }
  bool kept_any = false;
  for (const OwnPost& post : *posts) {
    auto again = seal_post_again(vault, post);
    if (!again) {
      return std::unexpected(std::move(again.error()));
    }
    if (!*again) {
      continue;  // its file is no longer here to send
    }
    const crypto::group::GroupCiphertext& ciphertext = (*again)->ciphertext;
    // The row must name the epoch, generation and proof of the new ciphertext, as the old ones
    // belong to the losing keys. The id stays, so no second post appears.
    if (auto updated = sql::execute(vault.connection(),
                                    "UPDATE space_messages SET epoch = ?2, generation = ?3, proof_json = ?4 WHERE id = ?1",
                                    post.id, as_db_int(ciphertext.epoch), std::int64_t{ciphertext.generation},
                                    json::to_compact(build_space_ciphertext_proof(ciphertext)));
        !updated) {
      return std::unexpected(std::move(updated.error()));
    }
    auto envelopes = fanout_space_event(vault, space_id, crypto::group::SpaceWireEvent{ciphertext}, std::nullopt);
    if (!envelopes) {
      return std::unexpected(std::move(envelopes.error()));
    }
    // The file goes as it went: its chunks after each member's copy.
    std::optional<std::string_view> chunked_file;
    // The view borrows the id from `post`, which lives until the copies are kept below.
    if ((*again)->file && !(*again)->file->chunks.empty()) {
      chunked_file = *post.attachment_id;
    }
    if (auto kept = keep_space_copies(vault, space_id,
                                      SealedForMembers{
                                          .envelopes = *envelopes, .post_id = post.id, .file_attachment_id = chunked_file});
        !kept) {
      return std::unexpected(std::move(kept.error()));
    }
    // A post that produced no envelopes does not count, even though its row was updated.
    kept_any = kept_any || !envelopes->empty();
  }
  return kept_any;
}

}  // namespace quorvane::store::space
