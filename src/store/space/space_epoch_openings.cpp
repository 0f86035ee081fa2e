/*
 * Records which change opened each epoch of a workspace and which members that epoch had, so that
 * rival changes for one epoch can be compared and the state wound back to the epoch before. A
 * change is ranked, sealed under the vault key and stored one row per workspace and epoch, while
 * member lists are copied aside per epoch. Winding back reads such a copy, so the copy for an
 * epoch must be taken while the live member table still holds that epoch. No function here opens a
 * transaction: a step of several statements is atomic only inside one the caller holds.
 */
#include "store/space/space_epoch_openings.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "crypto/group/wire_event.hpp"
#include "crypto/kdf.hpp"
#include "store/sealed_json.hpp"
#include "store/space/space_support.hpp"

namespace quorvane::store::space {
namespace {

using crypto::group::SpaceControlAction;

// Ties a sealed change to its place: sealing and opening must build the same text, such as
// "space_opening:s1:7", so a ciphertext moved to another workspace or epoch does not open.
std::string opening_associated_data(std::string_view space_id, std::uint64_t epoch) {
  return fmt::format("space_opening:{}:{}", space_id, epoch);
}

// Which kind of change gives way to which: lower first.
char kind_rank(const SpaceControlAction& action) {
  // The digit becomes the first character of the rank, so the kind of change is compared before
  // the digest.
  return std::visit(
      [](const auto& change) -> char {
        using A = std::decay_t<decltype(change)>;
        if constexpr (std::is_same_v<A, SpaceControlAction::RemoveMember>) {
          return '0';
        } else if constexpr (std::is_same_v<A, SpaceControlAction::AddMember>) {
          return '1';
        } else if constexpr (std::is_same_v<A, SpaceControlAction::SetMemberRole>) {
          return '2';
        } else {
          // Each remaining kind shares this rank, and a kind added to the variant lands here
          // without a compile error.
          return '3';
        }
      },
      action.value);
}

}  // namespace

std::optional<std::uint64_t> opened_epoch(const SpaceControlAction& action) {
  return std::visit(
      [](const auto& change) -> std::optional<std::uint64_t> {
        // Picked at compile time by the presence of the field: a kind of change that carries
        // next_epoch counts as opening an epoch with no list to maintain here.
        if constexpr (requires { change.next_epoch; }) {
          return change.next_epoch;
        } else {
          return std::nullopt;
        }
      },
      action.value);
}

// The rank is one kind digit followed by the SHA-256 of the signing bytes in hex, 65 characters in
// all. A removal whose digest starts with ab ranks "0ab...", ahead of every addition, which starts
// with "1". It depends on the change alone, not on arrival order, so devices agree on it.
StoreResult<std::string> epoch_commit_rank(const crypto::group::SignedSpaceCommit& commit) {
  // The removed member sees the removal only without its secret (the
  // notice, under the same id): a removal ranks by that form everywhere.
  crypto::group::SignedSpaceCommit ranked = commit;
  if (auto* removal = std::get_if<SpaceControlAction::RemoveMember>(&ranked.action.value)) {
    // Only the copy loses its secret; the caller's commit stays whole and can still be sealed with
    // it.
    removal->next_epoch_secret_b64 = crypto::group::SecretText();
  }
  auto signed_bytes = ranked.signing_bytes();
  if (!signed_bytes) {
    return std::unexpected(StoreError(std::move(signed_bytes.error())));
  }
  const crypto::Digest32 digest = crypto::sha256(*signed_bytes);
  return std::string(1, kind_rank(commit.action)) + hex::encode(digest);
}

StoreResult<void> keep_members_of_epoch(ChatVault& vault, std::string_view space_id, std::uint64_t epoch) {
  // Clears an earlier copy first, since another change may have opened the same epoch with other
  // members.
  if (auto cleared = sql::execute(vault.connection(),
                                  "DELETE FROM space_epoch_members WHERE space_id = ?1 AND epoch = ?2", space_id,
                                  as_db_int(epoch));
      !cleared) {
    return cleared;
  }
  // Copies the live table as it stands and trusts the caller's epoch number.
  return sql::execute(vault.connection(),
                      "INSERT INTO space_epoch_members (space_id, epoch, peer_id, display_name, ik_sign_pub, "
                      "ik_dh_pub, role, joined_epoch, joined_at_ms) SELECT space_id, ?2, peer_id, display_name, "
                      "ik_sign_pub, ik_dh_pub, role, joined_epoch, joined_at_ms FROM space_members WHERE space_id = ?1",
                      space_id, as_db_int(epoch));
}

StoreResult<void> record_epoch_opening(ChatVault& vault, const crypto::group::SignedSpaceCommit& commit, bool own) {
  const std::optional<std::uint64_t> epoch = opened_epoch(commit.action);
  // A change that opens no epoch leaves nothing to record, and that is a success.
  if (!epoch) {
    return {};
  }
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  auto rank = epoch_commit_rank(commit);
  if (!rank) {
    return std::unexpected(std::move(rank.error()));
  }
  auto sealed = seal_json((*material)->vault_key, opening_associated_data(commit.space_id, *epoch),
                          crypto::group::SpaceWireEvent{commit}, vault.random());
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  // A later change for the same epoch replaces the whole row, the own flag included. Ranks are not
  // compared here, so the caller must have settled which change stands.
  return sql::execute(vault.connection(),
                      "INSERT INTO space_epoch_openings (space_id, epoch, commit_id, commit_rank, own, "
                      "commit_ciphertext) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(space_id, epoch) DO UPDATE SET "
                      "commit_id = excluded.commit_id, commit_rank = excluded.commit_rank, own = excluded.own, "
                      "commit_ciphertext = excluded.commit_ciphertext",
                      commit.space_id, as_db_int(*epoch), commit.commit_id, *rank, std::int64_t{own ? 1 : 0},
                      std::span<const std::uint8_t>(*sealed));
}

// Reads only the plain columns, so rivals can be compared without opening the sealed change. No
// row gives an empty optional, not an error.
StoreResult<std::optional<EpochOpening>> find_epoch_opening(ChatVault& vault, std::string_view space_id,
                                                            std::uint64_t epoch) {
  return sql::query_optional(
      vault.connection(),
      "SELECT commit_id, commit_rank, own FROM space_epoch_openings WHERE space_id = ?1 AND epoch = ?2",
      [](RowReader& row) { return EpochOpening{row.text(0), row.text(1), row.int64(2) != 0}; }, space_id,
      as_db_int(epoch));
}

StoreResult<crypto::group::SignedSpaceCommit> own_epoch_commit(ChatVault& vault, std::string_view space_id,
                                                               std::uint64_t epoch) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // Once another member's change has taken the row, own is 0 and the user's change is no longer
  // found.
  auto sealed = sql::query_optional(
      vault.connection(),
      "SELECT commit_ciphertext FROM space_epoch_openings WHERE space_id = ?1 AND epoch = ?2 AND own = 1",
      [](RowReader& row) { return row.blob(0); }, space_id, as_db_int(epoch));
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  if (!*sealed) {
    return std::unexpected(invalid_operation(fmt::format("No own change opened Epoch #{}", epoch)));
  }
  auto event = open_json<crypto::group::SpaceWireEvent>((*material)->vault_key,
                                                        opening_associated_data(space_id, epoch), **sealed);
  if (!event) {
    return std::unexpected(std::move(event.error()));
  }
  // The sealed value is a whole wire event, which can hold other kinds, so the kind is checked
  // before use.
  auto* commit = std::get_if<crypto::group::SignedSpaceCommit>(&event->value);
  if (commit == nullptr) {
    return std::unexpected(invalid_operation("Kept change is not a commit"));
  }
  return std::move(*commit);
}

StoreResult<void> return_to_epoch_before(ChatVault& vault, std::string_view space_id, std::uint64_t epoch) {
  // The epoch must be at least 1, because the subtraction is unsigned. For epoch 7 the members
  // come from the copy for 6, the openings of 7 and later go, and 6 becomes current.
  const std::int64_t before = as_db_int(epoch - 1);
  auto& db = vault.connection();
  if (auto cleared = sql::execute(db, "DELETE FROM space_members WHERE space_id = ?1", space_id); !cleared) {
    return cleared;
  }
  // Without a copy for that epoch this inserts no rows and still succeeds, so
  // keep_members_of_epoch must have run for it.
  if (auto restored = sql::execute(db,
                                   "INSERT INTO space_members (space_id, peer_id, display_name, ik_sign_pub, ik_dh_pub, "
                                   "role, joined_epoch, joined_at_ms) SELECT space_id, peer_id, display_name, "
                                   "ik_sign_pub, ik_dh_pub, role, joined_epoch, joined_at_ms FROM space_epoch_members "
                                   "WHERE space_id = ?1 AND epoch = ?2",
                                   space_id, before);
      !restored) {
    return restored;
  }
  // Later epochs go too, as they were built on the one being undone.
  if (auto forgotten = sql::execute(db, "DELETE FROM space_epoch_openings WHERE space_id = ?1 AND epoch >= ?2",
                                    space_id, as_db_int(epoch));
      !forgotten) {
    return forgotten;
  }
  // A removal of the user kept aside for a later epoch was made on a state
  // that lost, or it is the one that loses now.
  return sql::execute(db, "UPDATE spaces SET current_epoch = ?2, removed_at_ms = 0 WHERE space_id = ?1", space_id,
                      before);
}

StoreResult<void> mark_space_diverged(ChatVault& vault, std::string_view space_id, std::uint64_t epoch) {
  // Keeps the highest epoch marked: marking 5 after 8 leaves 8.
  return sql::execute(vault.connection(), "UPDATE spaces SET diverged_epoch = MAX(diverged_epoch, ?2) WHERE space_id = ?1",
                      space_id, as_db_int(epoch));
}

StoreResult<void> clear_space_diverged_through(ChatVault& vault, std::string_view space_id, std::uint64_t epoch) {
  return sql::execute(vault.connection(),
                      "UPDATE spaces SET diverged_epoch = 0 WHERE space_id = ?1 AND diverged_epoch >= ?2", space_id,
                      as_db_int(epoch));
}

StoreResult<bool> space_diverged(ChatVault& vault, std::string_view space_id) {
  auto diverged = sql::query_optional(
      vault.connection(), "SELECT diverged_epoch > 0 FROM spaces WHERE space_id = ?1",
      [](RowReader& row) { return row.int64(0) != 0; }, space_id);
  if (!diverged) {
    return std::unexpected(std::move(diverged.error()));
  }
  // An unknown workspace counts as not diverged.
  return diverged->value_or(false);
}

// Judges by the live member table, so it belongs after a membership change or a return to an
// earlier epoch. With no members listed, every copy for the workspace goes.
StoreResult<void> drop_copies_for_non_members(ChatVault& vault, std::string_view space_id) {
  return sql::execute(vault.connection(),
                      "DELETE FROM space_outbox WHERE space_id = ?1 AND peer_id NOT IN "
                      "(SELECT peer_id FROM space_members WHERE space_id = ?1)",
                      space_id);
}

}  // namespace quorvane::store::space
