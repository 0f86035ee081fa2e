#pragma once
// The user's workspace events (posts, replies, changes, commits, welcomes),
// kept as each member's sealed copy until a road confirms that copy: the
// member's LAN node answered, or the relay took it. A copy goes again as
// the very bytes first sealed, so a lost attempt never moves the member's
// pairwise chain further than the member can follow. The chunks of a
// post's file are kept as one entry per member and sealed only when that
// member's turn comes, so a dead road never fills the vault with a copy of
// the file for every member.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/group/wire_event.hpp"
#include "store/space/space_models.hpp"
#include "store/space/space_support.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store::space {

// "space_copy:{envelope id}": binds a kept copy's sealed envelope to its id.
std::string space_copy_associated_data(std::string_view envelope_id);

// What one store operation sealed for the members.
struct SealedForMembers {
  std::span<const OutgoingSpaceEnvelope> envelopes;
  // A post or reply: its mark waits for these copies.
  std::optional<std::string_view> post_id = std::nullopt;
  // The post's file, whose chunks follow each member's copy.
  std::optional<std::string_view> file_attachment_id = std::nullopt;
};

// Keeps the copies in the order given, each member's file entry right after
// its copy. Needs the unlocked vault.
StoreResult<void> keep_space_copies(ChatVault& vault, std::string_view space_id, const SealedForMembers& sealed);

// Runs `operation` (a store operation of the workspace that seals for its
// members) and keeps what `sealed_of(result)` names, in one savepoint: the
// advanced sessions and the kept copies land together or not at all.
template <class Operation, class SealedOf>
auto seal_and_keep(ChatVault& vault, std::string_view space_id, Operation operation, SealedOf sealed_of)
    -> decltype(operation()) {
  return atomically(vault, "seal_and_keep", [&]() -> decltype(operation()) {
    auto result = operation();
    if (!result) {
      return result;
    }
    if (auto kept = keep_space_copies(vault, space_id, sealed_of(*result)); !kept) {
      return std::unexpected(std::move(kept.error()));
    }
    return result;
  });
}

// One kept entry: a member's sealed copy, or the chunks of a post's file
// still to seal for the member. Neither for a copy that does not open (it
// can never go, and its post keeps waiting).
struct KeptSpaceCopy {
  std::int64_t seq = 0;
  std::string peer_id;
  std::optional<std::string> post_id;
  std::optional<OutgoingSpaceEnvelope> copy;     // with the member's current LAN endpoint
  std::optional<std::string> file_attachment_id;
};

// Up to `limit` entries of the workspace after `after_seq`, oldest first.
// Needs the unlocked vault.
StoreResult<std::vector<KeptSpaceCopy>> list_kept_space_copies(ChatVault& vault, std::string_view space_id,
                                                               std::int64_t after_seq, std::uint32_t limit);

// Up to `limit` entries of the workspace kept for the member, oldest first.
// Needs the unlocked vault.
StoreResult<std::vector<KeptSpaceCopy>> list_member_kept_copies(ChatVault& vault, std::string_view space_id,
                                                                std::string_view peer_id, std::uint32_t limit);

// The members of the workspace something is kept for.
StoreResult<std::vector<std::string>> members_with_kept_copies(ChatVault& vault, std::string_view space_id);

// Up to `limit` entries kept for the same member of the same workspace
// before the copy with this envelope id, oldest first: their envelope ids,
// none for a file's chunks still to seal. Empty for a copy not kept.
StoreResult<std::vector<std::optional<std::string>>> kept_before(ChatVault& vault, std::string_view envelope_id,
                                                                 std::uint32_t limit);

// The kept copy with this envelope id, when it carries the user's post to
// a member of the current epoch, sealed again under the current keys (see
// space_post_again.hpp) and kept last for the member, with what followed
// it for that post (its file's chunks) behind it. None when it is no such
// copy: it stays as it was. Needs the unlocked vault.
StoreResult<std::optional<OutgoingSpaceEnvelope>> seal_kept_post_copy_again(ChatVault& vault,
                                                                           std::string_view envelope_id);

// The workspaces that keep something, only for `peer_id` when given.
StoreResult<std::vector<std::string>> spaces_with_kept_copies(ChatVault& vault,
                                                              std::optional<std::string_view> peer_id = std::nullopt);

// Seals `chunks` (the file's events, in order) for the member and keeps
// them in place of the member's file entry of the post; the session writes
// and the copies land together. Empty when no entry waits (sealed already).
// Needs the unlocked vault.
StoreResult<std::vector<OutgoingSpaceEnvelope>> seal_waiting_file(ChatVault& vault, std::string_view post_id,
                                                                  std::string_view peer_id,
                                                                  std::span<const crypto::group::SpaceWireEvent> chunks);

// The signed chunk events of an own file posted to the workspace, made
// again from the stored file. Needs the unlocked vault.
StoreResult<std::vector<crypto::group::SpaceWireEvent>> own_file_chunk_events(ChatVault& vault,
                                                                              std::string_view space_id,
                                                                              std::string_view attachment_id);

// The post was deleted: its copies (and its file's chunks) that no road
// confirmed yet never go; the deletion still does.
StoreResult<void> drop_unsent_copies_of_post(ChatVault& vault, std::string_view post_id);

enum class SpaceRoad { Lan, Relay };

// What a confirmation settled.
struct SettledSpaceCopy {
  std::string space_id;
  std::optional<std::string> post_id;
  // The post's label changed or it waits for nothing more: the page's mark changes.
  bool post_changed = false;
};

// A road confirmed the copy with this envelope id: it is dropped, and its
// post records the road ("lan" and "relay" together read "hybrid"). None
// for an envelope that was not kept (a huddle signal, a copy settled already).
StoreResult<std::optional<SettledSpaceCopy>> settle_space_copy(ChatVault& vault, std::string_view envelope_id,
                                                               SpaceRoad road);

// How a post of the user's stands: the roads that confirmed its copies,
// and whether a member's copy still waits.
struct SpacePostDelivery {
  std::string transport;
  bool pending = false;
};
StoreResult<std::optional<SpacePostDelivery>> space_post_delivery(ChatVault& vault, std::string_view post_id);

}  // namespace quorvane::store::space
