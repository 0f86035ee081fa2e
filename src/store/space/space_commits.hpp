#pragma once
// The frame every outgoing administrative change shares: the local
// member's role, the epoch the change starts from, one signed commit, and
// its fan-out to the other members.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/group/commit_action.hpp"
#include "crypto/group/signed_commit.hpp"
#include "store/space/space_models.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store::space {

// What a change of a workspace answers: the workspace after it and the
// envelopes that tell the other members.
struct SpaceChange {
  SpaceSummary space{};
  std::vector<OutgoingSpaceEnvelope> envelopes{};
};

// The local side of one change, read before its table writes.
struct ChangeFrame {
  SpaceRole role = SpaceRole::Member;  // the local member's
  std::string local_peer_id{};
  std::uint64_t base_epoch = 1;
  std::int64_t now_ms = 0;
};

// The local member's role, then (after `check`, which may refuse) the
// base epoch and the time. `SpaceNotFound` for a workspace the user is
// not a member of.
template <class Check>
StoreResult<ChangeFrame> begin_change(ChatVault& vault, std::string_view space_id, Check check);

// Signs `action` as a commit from `base_epoch` at `now_ms` under a fresh id
// that names the state it starts from (see space_commit_parent.hpp), or
// under `same_id_as`: another form of a commit already made.
StoreResult<crypto::group::SignedSpaceCommit> sign_commit(ChatVault& vault, std::string_view space_id,
                                                          const ChangeFrame& frame,
                                                          crypto::group::SpaceControlAction action,
                                                          std::optional<std::string> same_id_as = std::nullopt);

// Signs the commit and wraps it for every other member but `exclude`.
StoreResult<std::vector<OutgoingSpaceEnvelope>> announce_commit(ChatVault& vault, std::string_view space_id,
                                                                const ChangeFrame& frame,
                                                                crypto::group::SpaceControlAction action,
                                                                std::optional<std::string_view> exclude = {});

// `announce_commit` for a change that opens an epoch: the commit is
// recorded as the user's own opening of it (see space_epoch_openings.hpp).
StoreResult<std::vector<OutgoingSpaceEnvelope>> announce_epoch_commit(ChatVault& vault, std::string_view space_id,
                                                                      const ChangeFrame& frame,
                                                                      crypto::group::SpaceControlAction action,
                                                                      std::optional<std::string_view> exclude = {});

// The frame without a role check of its own.
StoreResult<ChangeFrame> begin_change_any_role(ChatVault& vault, std::string_view space_id);

}  // namespace quorvane::store::space

#include "store/space/space_commits_impl.hpp"
