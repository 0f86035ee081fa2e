/*
 * Keeps message keys as sealed rows, one for each key, addressed by peer, session and a position
 * string built from the ratchet key and message number. That position serves twice: as the column
 * a row is looked up by and as part of the associated data its key is sealed under, so both sides
 * must build it alike. Reading and adding keys need the unlocked vault key, while the deletes work
 * on the plain columns alone.
 */
#include "store/skipped_message_keys.hpp"

#include <string>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "store/row_reader.hpp"
#include "store/sealed_json.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store::skipped_keys {
namespace {

// Where a key sits: its chain's ratchet key and its number in that chain.
std::string position_of(const crypto::PublicKey32& dh_pub, std::uint32_t n) {
  return fmt::format("{}:{}", hex::encode(dh_pub), n);
}

}  // namespace

std::string associated_data(std::string_view peer_id, std::string_view session_id, std::string_view position) {
  // A change to this layout would leave the rows already stored unable to open, since opening has
  // to repeat the exact string used when sealing.
  return fmt::format("skipped_key:{}:{}:{}", peer_id, session_id, position);
}

StoreResult<std::optional<crypto::SkippedKeyEntry>> find(ChatVault& vault, std::string_view peer_id,
                                                         std::string_view session_id,
                                                         const crypto::RatchetHeader& header) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  const std::string position = position_of(header.dh_pub, header.n);
  auto sealed = sql::query_optional(
      vault.connection(),
      "SELECT key_ciphertext FROM skipped_message_keys WHERE peer_id = ?1 AND session_id = ?2 AND position = ?3",
      [](RowReader& columns) { return columns.blob(0); }, peer_id, session_id, position);
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  // A missing row is a normal answer: the call succeeds with an empty optional, and an error is
  // left for real failures.
  if (!*sealed) {
    return std::optional<crypto::SkippedKeyEntry>{};
  }
  auto key = open_bytes((*material)->vault_key, associated_data(peer_id, session_id, position), **sealed);
  if (!key) {
    return std::unexpected(std::move(key.error()));
  }
  // The length has to be checked before the fixed-size span below is made, because building one
  // over a different number of bytes is undefined behaviour.
  if (key->size() != crypto::Key32::size()) {
    return std::unexpected(StoreError(crypto::CryptoError::DecryptionFailed{}));
  }
  return std::optional<crypto::SkippedKeyEntry>(crypto::SkippedKeyEntry{
      header.dh_pub, header.n, crypto::Key32(std::span<const std::uint8_t, crypto::kKeyBytes>(key->data(), key->size()))});
}

StoreResult<void> forget(ChatVault& vault, std::string_view peer_id, std::string_view session_id,
                         const crypto::SkippedKeyEntry& entry) {
  return sql::execute(vault.connection(),
                      "DELETE FROM skipped_message_keys WHERE peer_id = ?1 AND session_id = ?2 AND position = ?3",
                      peer_id, session_id, position_of(entry.dh_pub, entry.n));
}

StoreResult<void> keep(ChatVault& vault, std::string_view peer_id, std::string_view session_id,
                       std::span<const crypto::SkippedKeyEntry> entries) {
  // With no entries the call ends before the vault key is asked for and before the trim at the
  // end.
  if (entries.empty()) {
    return {};
  }
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // An error returns at once with the earlier entries already inserted, so undoing them is up to a
  // transaction the caller holds.
  for (const crypto::SkippedKeyEntry& entry : entries) {
    const std::string position = position_of(entry.dh_pub, entry.n);
    auto sealed = seal_bytes((*material)->vault_key, associated_data(peer_id, session_id, position),
                             std::span<const std::uint8_t>(entry.mk.data(), entry.mk.size()), vault.random());
    if (!sealed) {
      return std::unexpected(std::move(sealed.error()));
    }
    // A key already kept for that place stays: the oldest is the one searched first.
    if (auto kept = sql::execute(vault.connection(),
                                 "INSERT OR IGNORE INTO skipped_message_keys "
                                 "(peer_id, session_id, position, key_ciphertext) VALUES (?1, ?2, ?3, ?4)",
                                 peer_id, session_id, position, std::span<const std::uint8_t>(*sealed));
        !kept) {
      return kept;
    }
  }
  // Skips the newest kMaxSkippedKeys rows of this session and deletes the rest. With a limit of
  // 2000 and 2498 rows, the 498 with the lowest seq go. SQLite accepts OFFSET only after a LIMIT,
  // and -1 means no limit.
  return sql::execute(vault.connection(),
                      "DELETE FROM skipped_message_keys WHERE seq IN ("
                      "SELECT seq FROM skipped_message_keys WHERE peer_id = ?1 AND session_id = ?2 "
                      "ORDER BY seq DESC LIMIT -1 OFFSET ?3)",
                      peer_id, session_id, static_cast<std::int64_t>(crypto::RatchetSession::kMaxSkippedKeys));
}

StoreResult<void> keep_only_sessions(ChatVault& vault, std::string_view peer_id, std::string_view current_id,
                                     std::string_view previous_id) {
  // The retired sessions are read as the delete runs, so a session must already be listed there,
  // or its keys go too.
  return sql::execute(vault.connection(),
                      "DELETE FROM skipped_message_keys WHERE peer_id = ?1 AND session_id NOT IN (?2, ?3) "
                      "AND session_id NOT IN (SELECT session_id FROM retired_sessions WHERE peer_id = ?1)",
                      peer_id, current_id, previous_id);
}

// Spares nothing: unlike keep_only_sessions, it also takes the keys of retired sessions.
StoreResult<void> forget_peer(ChatVault& vault, std::string_view peer_id) {
  return sql::execute(vault.connection(), "DELETE FROM skipped_message_keys WHERE peer_id = ?1", peer_id);
}

}  // namespace quorvane::store::skipped_keys
