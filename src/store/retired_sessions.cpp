/*
 * Holds sessions pushed out of the previous slot as sealed rows, limited per contact by age and
 * number. Retiring seals a session and then prunes; loading opens what is still young enough, and
 * saving writes back a session that has moved on. Skipped message keys are never part of the
 * sealed row, so sessions come out of `load` without them.
 */
#include "store/retired_sessions.hpp"

#include <utility>

#include <fmt/format.h>

#include "store/sealed_json.hpp"
#include "store/skipped_message_keys.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store::retired_sessions {
namespace {

// The session without its kept keys, which live in their own rows.
StoreResult<std::vector<std::uint8_t>> seal_without_keys(ChatVault& vault, const crypto::VaultKey& key,
                                                         std::string_view peer_id,
                                                         const crypto::RatchetSession& session) {
  // Works on a copy, so the caller's session keeps its keys. The associated data ties the result
  // to this peer and session, and opening it needs the same two ids.
  crypto::RatchetSession bare = session;
  bare.skipped_keys.clear();
  return seal_json(key, associated_data(peer_id, session.session_id), bare, vault.random());
}

// The sessions past the bound or the age, with their keys.
StoreResult<void> prune(ChatVault& vault, std::string_view peer_id) {
  // With a limit of 3 and rows retired at 10, 20, 30 and 40, the one at 10 goes, even if it is
  // young enough; rowid settles equal times. A row exactly at the age limit stays, which agrees
  // with the `>=` in `load`.
  constexpr std::string_view kPruned =
      "SELECT session_id FROM retired_sessions WHERE peer_id = ?1 AND (retired_at_ms < ?2 OR rowid NOT IN ("
      "SELECT rowid FROM retired_sessions WHERE peer_id = ?1 ORDER BY retired_at_ms DESC, rowid DESC LIMIT ?3))";
  const std::int64_t oldest_kept_ms = vault.clock().now_ms() - kKeptForMs;
  const auto limit = static_cast<std::int64_t>(kMaxPerContact);
  // The keys must go first: the selection reads `retired_sessions`, so once those rows were
  // deleted it would no longer find the sessions whose keys are to be removed.
  if (auto keys = sql::execute(vault.connection(),
                               fmt::format("DELETE FROM skipped_message_keys WHERE peer_id = ?1 AND session_id IN ({})",
                                           kPruned),
                               peer_id, oldest_kept_ms, limit);
      !keys) {
    return keys;
  }
  return sql::execute(vault.connection(),
                      fmt::format("DELETE FROM retired_sessions WHERE peer_id = ?1 AND session_id IN ({})", kPruned),
                      peer_id, oldest_kept_ms, limit);
}

}  // namespace

std::string associated_data(std::string_view peer_id, std::string_view session_id) {
  return fmt::format("sess_retired:{}:{}", peer_id, session_id);
}

StoreResult<void> retire_previous(ChatVault& vault, std::string_view peer_id) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  auto stored = vault.load_session(peer_id, SessionsToOpen::CurrentAndPrevious);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (!*stored || !(*stored)->previous) {
    return {};
  }
  // No skipped keys are written on this path, and the sealed copy drops them, so it relies on
  // their own rows already holding them.
  const crypto::RatchetSession& previous = *(*stored)->previous;
  auto sealed = seal_without_keys(vault, (*material)->vault_key, peer_id, previous);
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  // On a key conflict the newer sealing and time win, which restarts the session's age.
  if (auto kept = sql::execute(vault.connection(),
                               "INSERT OR REPLACE INTO retired_sessions "
                               "(peer_id, session_id, session_ciphertext, retired_at_ms) VALUES (?1, ?2, ?3, ?4)",
                               peer_id, previous.session_id, std::span<const std::uint8_t>(*sealed),
                               vault.clock().now_ms());
      !kept) {
    return kept;
  }
  // Pruning after the insert counts the new row too, so a fourth session pushes out the oldest.
  return prune(vault, peer_id);
}

StoreResult<std::vector<crypto::RatchetSession>> load(ChatVault& vault, std::string_view peer_id) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  struct Sealed {
    std::string session_id;
    std::vector<std::uint8_t> ciphertext;
  };
  // The age is checked again here because pruning runs only when a session is retired, and expired
  // rows may lie in the table until then.
  auto rows = sql::query_rows(
      vault.connection(),
      "SELECT session_id, session_ciphertext FROM retired_sessions WHERE peer_id = ?1 AND retired_at_ms >= ?2 "
      "ORDER BY retired_at_ms DESC, rowid DESC",
      [](RowReader& columns) { return Sealed{columns.text(0), columns.blob(1)}; }, peer_id,
      vault.clock().now_ms() - kKeptForMs);
  if (!rows) {
    return std::unexpected(std::move(rows.error()));
  }
  std::vector<crypto::RatchetSession> sessions;
  for (const Sealed& row : *rows) {
    auto session = open_json<crypto::RatchetSession>((*material)->vault_key,
                                                     associated_data(peer_id, row.session_id), row.ciphertext);
    // One row that doesn't open fails the whole load; no partial list is returned.
    if (!session) {
      return std::unexpected(std::move(session.error()));
    }
    sessions.push_back(std::move(*session));
  }
  return sessions;
}

StoreResult<void> save(ChatVault& vault, std::string_view peer_id, const crypto::RatchetSession& session) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // The keys are stored before sealing, since the sealed copy leaves them out. If storing them
  // fails, the old ciphertext stays in place.
  if (auto kept = skipped_keys::keep(vault, peer_id, session.session_id, session.skipped_keys); !kept) {
    return kept;
  }
  auto sealed = seal_without_keys(vault, (*material)->vault_key, peer_id, session);
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  // An UPDATE that finds no row still succeeds, so a session pruned meanwhile isn't brought back.
  // `retired_at_ms` is untouched: using a session doesn't lengthen its stay.
  return sql::execute(vault.connection(),
                      "UPDATE retired_sessions SET session_ciphertext = ?3 WHERE peer_id = ?1 AND session_id = ?2",
                      peer_id, session.session_id, std::span<const std::uint8_t>(*sealed));
}

// Removes the sealed sessions only; this statement doesn't touch the rows in
// `skipped_message_keys`.
StoreResult<void> forget_peer(ChatVault& vault, std::string_view peer_id) {
  return sql::execute(vault.connection(), "DELETE FROM retired_sessions WHERE peer_id = ?1", peer_id);
}

}  // namespace quorvane::store::retired_sessions
