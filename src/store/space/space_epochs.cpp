/*
 * Turns a group epoch state into a sealed blob in `space_epochs` and back. Saving and loading both
 * ask for the vault key before they touch the database, so a locked vault fails first and nothing
 * is written. Both take their associated data from one function: if its text changes, rows already
 * stored no longer open.
 */
#include "store/space/space_epochs.hpp"

#include <utility>

#include <fmt/format.h>

#include "store/sealed_json.hpp"
#include "store/space/space_reading.hpp"
#include "store/space/space_support.hpp"

namespace quorvane::store::space {

std::string space_epoch_associated_data(std::string_view space_id, std::uint64_t epoch) {
  return fmt::format("space_epoch:{}:{}", space_id, epoch);
}

StoreResult<void> save_space_epoch(ChatVault& vault, const crypto::group::GroupEpochState& state) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // The pair comes from the state itself, the same fields that key the row below, so the seal and
  // the row cannot disagree.
  auto sealed = seal_json((*material)->vault_key, space_epoch_associated_data(state.space_id, state.epoch), state,
                          vault.random());
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  return sql::execute(vault.connection(),
                      "INSERT INTO space_epochs (space_id, epoch, state_ciphertext, updated_at_ms) "
                      "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(space_id, epoch) DO UPDATE SET "
                      "state_ciphertext = excluded.state_ciphertext, updated_at_ms = excluded.updated_at_ms",
                      state.space_id, as_db_int(state.epoch), std::span<const std::uint8_t>(*sealed),
                      vault.clock().now_ms());
}

StoreResult<crypto::group::GroupEpochState> load_space_epoch(ChatVault& vault, std::string_view space_id,
                                                             std::uint64_t epoch) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  auto stored = sql::query_optional(
      vault.connection(), "SELECT state_ciphertext FROM space_epochs WHERE space_id = ?1 AND epoch = ?2",
      [](RowReader& row) { return row.blob(0); }, space_id, as_db_int(epoch));
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // The query worked but found no row. A failed lookup of the current epoch counts as 0, so the
  // caller still gets the mismatch error.
  if (!*stored) {
    const std::uint64_t current = get_space_epoch_num(vault, space_id).value_or(0);
    return std::unexpected(
        StoreError(crypto::CryptoError(crypto::CryptoError::EpochMismatch{.expected = current, .actual = epoch})));
  }
  // Rebuilt from the pair asked for, not from anything read out of the row.
  return open_json<crypto::group::GroupEpochState>((*material)->vault_key,
                                                   space_epoch_associated_data(space_id, epoch), **stored);
}

}  // namespace quorvane::store::space
