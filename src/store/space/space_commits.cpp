/*
 * Turns a local administrative change into one signed commit and the envelopes that carry it. A
 * caller takes a ChangeFrame first, makes its writes, then hands the frame and the action to one
 * of the two announce functions, which sign through `sign_commit` and then fan out. Each step
 * returns the first error it meets and undoes no earlier write, so keeping the writes of a change
 * together is up to the caller.
 */
#include "store/space/space_commits.hpp"

#include <utility>

#include "common/uuid.hpp"
#include "store/space/space_commit_parent.hpp"
#include "store/space/space_epoch_openings.hpp"
#include "store/space/space_fanout.hpp"

namespace quorvane::store::space {

// The check accepts whatever role it is given, yet `begin_change` still fails for a user without a
// role in the workspace and for a locked vault.
StoreResult<ChangeFrame> begin_change_any_role(ChatVault& vault, std::string_view space_id) {
  return begin_change(vault, space_id, [](SpaceRole) -> StoreResult<void> { return {}; });
}

// `frame.base_epoch` supplies both the state named in the id and the epoch that is signed, so the
// two agree. It comes from the frame and is not read again here, because the change may already
// have moved the workspace on to a new epoch.
StoreResult<crypto::group::SignedSpaceCommit> sign_commit(ChatVault& vault, std::string_view space_id,
                                                          const ChangeFrame& frame,
                                                          crypto::group::SpaceControlAction action,
                                                          std::optional<std::string> same_id_as) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // A supplied id is used as it stands, without appending a state: the id of a commit already made
  // has its suffix, and a second one would make the two forms differ.
  StoreResult<std::string> commit_id = same_id_as ? std::move(*same_id_as)
                                                  : commit_id_naming_state(vault, space_id, frame.base_epoch,
                                                                           uuid::v4(vault.random()));
  if (!commit_id) {
    return std::unexpected(std::move(commit_id.error()));
  }
  auto commit = crypto::group::SignedSpaceCommit::build_and_sign((*material)->identity, std::move(*commit_id),
                                                                 std::string(space_id), frame.base_epoch,
                                                                 frame.now_ms, std::move(action));
  if (!commit) {
    return std::unexpected(StoreError(std::move(commit.error())));
  }
  return std::move(*commit);
}

// Leaves no record of an epoch opening, so a change that opens an epoch goes through
// `announce_epoch_commit` instead.
StoreResult<std::vector<OutgoingSpaceEnvelope>> announce_commit(ChatVault& vault, std::string_view space_id,
                                                                const ChangeFrame& frame,
                                                                crypto::group::SpaceControlAction action,
                                                                std::optional<std::string_view> exclude) {
  auto commit = sign_commit(vault, space_id, frame, std::move(action));
  if (!commit) {
    return std::unexpected(std::move(commit.error()));
  }
  return fanout_space_event(vault, space_id, crypto::group::SpaceWireEvent{std::move(*commit)}, exclude);
}

StoreResult<std::vector<OutgoingSpaceEnvelope>> announce_epoch_commit(ChatVault& vault, std::string_view space_id,
                                                                      const ChangeFrame& frame,
                                                                      crypto::group::SpaceControlAction action,
                                                                      std::optional<std::string_view> exclude) {
  auto commit = sign_commit(vault, space_id, frame, std::move(action));
  if (!commit) {
    return std::unexpected(std::move(commit.error()));
  }
  // Recording has to come before the fan-out, which moves the commit into the wire event. A
  // failure here returns before an envelope is built.
  if (auto recorded = record_epoch_opening(vault, *commit, /*own=*/true); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  return fanout_space_event(vault, space_id, crypto::group::SpaceWireEvent{std::move(*commit)}, exclude);
}

}  // namespace quorvane::store::space
