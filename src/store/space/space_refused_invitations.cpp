/*
 * Keeps refused workspace invitations, at most one welcome per workspace and inviter, sealed under
 * the vault key beside a few plain columns. Keeping and loading must build the same associated
 * data, or a stored welcome no longer opens. Listing reads the plain columns alone, while
 * `note_epoch_shown_to_kept_invitations` combines listing and loading to record on a kept row that
 * a later epoch has been shown. `refused_invitation_epoch_seen` reads that record back.
 */
#include "store/space/space_refused_invitations.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "store/sealed_json.hpp"
#include "store/space/space_support.hpp"

namespace quorvane::store::space {
namespace {

// Ties a sealed welcome to its workspace and inviter: for `spc_a` and `p1` it is
// `space_invitation:spc_a:p1`. A ciphertext copied to another row does not open there, and
// changing this format would make the stored rows unreadable.
std::string invitation_associated_data(std::string_view space_id, std::string_view inviter_peer_id) {
  return fmt::format("space_invitation:{}:{}", space_id, inviter_peer_id);
}

}  // namespace

// False means the workspace already holds its limit of invitations and nothing was stored; errors
// are kept for failures.
StoreResult<bool> keep_refused_invitation(ChatVault& vault, const crypto::group::SpaceWelcomeBundle& welcome,
                                          const crypto::group::SpaceMemberRecord& inviter) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  const std::string& space_id = welcome.metadata.space_id;
  // Counts only other inviters, so a repeated invitation from the same peer can replace its own
  // row even when the limit is reached.
  auto others = sql::query_optional(
      vault.connection(),
      "SELECT COUNT(*) FROM space_refused_invitations WHERE space_id = ?1 AND inviter_peer_id != ?2",
      [](RowReader& row) { return row.int64(0); }, space_id, inviter.peer_id);
  if (!others) {
    return std::unexpected(std::move(others.error()));
  }
  // `COUNT(*)` gives a row even for an empty table, so the fallback to 0 merely satisfies the
  // optional.
  if (static_cast<std::size_t>(others->value_or(0)) >= kMaxRefusedInvitationsPerSpace) {
    return false;
  }
  auto sealed = seal_json((*material)->vault_key, invitation_associated_data(space_id, inviter.peer_id), welcome,
                          vault.random());
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  // Replacing drops the old row entirely. `newest_epoch_seen` is not among the columns written, so
  // it returns to its default and an epoch noted against the earlier welcome does not carry over
  // to the new one.
  auto kept = sql::execute(vault.connection(),
                           "INSERT OR REPLACE INTO space_refused_invitations (space_id, inviter_peer_id, inviter_name, "
                           "received_at_ms, welcome_ciphertext) VALUES (?1, ?2, ?3, ?4, ?5)",
                           space_id, inviter.peer_id, inviter.display_name, vault.clock().now_ms(),
                           std::span<const std::uint8_t>(*sealed));
  if (!kept) {
    return std::unexpected(std::move(kept.error()));
  }
  return true;
}

// The welcomes stay sealed, so no key is used here. The inviter id breaks ties between equal times
// and keeps the order stable.
StoreResult<std::vector<RefusedSpaceInvitation>> list_refused_invitations(ChatVault& vault, std::string_view space_id) {
  std::vector<RefusedSpaceInvitation> invitations;
  auto listed = for_each_row(
      vault,
      "SELECT inviter_peer_id, inviter_name, received_at_ms FROM space_refused_invitations WHERE space_id = ?1 "
      "ORDER BY received_at_ms, inviter_peer_id",
      [&](RowReader& row) -> StoreResult<void> {
        invitations.push_back(RefusedSpaceInvitation{row.text(0), row.text(1), row.int64(2)});
        return {};
      },
      space_id);
  if (!listed) {
    return std::unexpected(std::move(listed.error()));
  }
  return invitations;
}

StoreResult<crypto::group::SpaceWelcomeBundle> load_refused_invitation(ChatVault& vault, std::string_view space_id,
                                                                        std::string_view inviter_peer_id) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  auto sealed = sql::query_optional(
      vault.connection(),
      "SELECT welcome_ciphertext FROM space_refused_invitations WHERE space_id = ?1 AND inviter_peer_id = ?2",
      [](RowReader& row) { return row.blob(0); }, space_id, inviter_peer_id);
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  if (!*sealed) {
    return std::unexpected(invalid_operation("No refused invitation from this peer"));
  }
  // Opening fails if the ciphertext was sealed for another workspace or inviter, and that error
  // goes to the caller as it is.
  return open_json<crypto::group::SpaceWelcomeBundle>((*material)->vault_key,
                                                      invitation_associated_data(space_id, inviter_peer_id), **sealed);
}

StoreResult<std::uint64_t> refused_invitation_epoch_seen(ChatVault& vault, std::string_view space_id,
                                                         std::string_view inviter_peer_id) {
  auto seen = sql::query_optional(
      vault.connection(),
      "SELECT newest_epoch_seen FROM space_refused_invitations WHERE space_id = ?1 AND inviter_peer_id = ?2",
      [](RowReader& row) { return row.int64(0); }, space_id, inviter_peer_id);
  if (!seen) {
    return std::unexpected(std::move(seen.error()));
  }
  // A missing row reads as 0, so the result does not say whether an invitation is kept at all.
  return as_unsigned(seen->value_or(0));
}

// Tests each kept welcome on its own, because two inviters may have sent different member lists
// and epochs. The result is true when at least one welcome is older than `shown_epoch` and its
// member list vouches for the sender through `accepted`.
StoreResult<bool> note_epoch_shown_to_kept_invitations(ChatVault& vault, std::string_view space_id,
                                                       std::string_view sender, std::uint64_t shown_epoch,
                                                       const KeptMemberCheck& accepted) {
  // The list is read in full before the loop, so the updates below do not touch rows that a query
  // is still walking.
  auto kept = list_refused_invitations(vault, space_id);
  if (!kept) {
    return std::unexpected(std::move(kept.error()));
  }
  bool outdated = false;
  for (const RefusedSpaceInvitation& invitation : *kept) {
    auto welcome = load_refused_invitation(vault, space_id, invitation.inviter_peer_id);
    // A welcome that does not load is passed over, so it cannot block the others. For a welcome at
    // epoch 4, a shown 4 changes nothing and a shown 5 goes on.
    if (!welcome || shown_epoch <= welcome->metadata.epoch) {
      continue;
    }
    const auto listed = std::find_if(welcome->members.begin(), welcome->members.end(),
                                     [&](const auto& member) { return member.peer_id == sender; });
    // The end check must come first, since `accepted` is handed the found record. A sender that
    // this welcome does not list has no say over it.
    if (listed == welcome->members.end() || !accepted(*listed, welcome->members)) {
      continue;
    }
    // `MAX` keeps the value from going down: with 9 stored, a shown 6 leaves 9.
    if (auto noted = sql::execute(vault.connection(),
                                  "UPDATE space_refused_invitations SET newest_epoch_seen = MAX(newest_epoch_seen, ?3) "
                                  "WHERE space_id = ?1 AND inviter_peer_id = ?2",
                                  space_id, invitation.inviter_peer_id, as_db_int(shown_epoch));
        !noted) {
      return std::unexpected(std::move(noted.error()));
    }
    // Set for a matching welcome even when the stored epoch was already higher, so true does not
    // mean that the number rose.
    outdated = true;
  }
  return outdated;
}

}  // namespace quorvane::store::space
