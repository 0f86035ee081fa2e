// Each peer's ratchet session, with one previous session kept beside it.

#include <fmt/format.h>

#include "store/retired_sessions.hpp"
#include "store/sealed_json.hpp"
#include "store/skipped_message_keys.hpp"
#include "store/sql_steps.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {
namespace {

// The slot and the peer are bound into each sealed blob as associated data: "sess:quor_a" for the
// current session, "sess_prev:quor_a" for the previous one. A blob copied to another peer's row or
// to the other slot does not open. Changing either text makes the sessions already stored
// unreadable.
std::string current_associated_data(std::string_view peer_id) { return fmt::format("sess:{}", peer_id); }
std::string previous_associated_data(std::string_view peer_id) { return fmt::format("sess_prev:{}", peer_id); }

// The session without its skipped message keys, which are kept apart.
StoreResult<std::vector<std::uint8_t>> seal_session(const crypto::VaultKey& key, std::string_view associated_data,
                                                    const crypto::RatchetSession& session, RandomSource& random) {
  // The usual case seals the session as it is and saves copying it.
  if (session.skipped_keys.empty()) {
    return seal_json(key, associated_data, session, random);
  }
  // The caller's session is const and keeps its keys; only the sealed copy goes without them.
  crypto::RatchetSession without_keys = session;
  without_keys.skipped_keys.clear();
  return seal_json(key, associated_data, without_keys, random);
}

}  // namespace

// Gives an empty optional when the peer has no row, and an error when the vault is locked, the
// query fails or a blob does not open, so callers can tell "no session yet" from "cannot be read".
StoreResult<std::optional<StoredSessions>> ChatVault::load_session(std::string_view peer_id, SessionsToOpen which) {
  auto material = require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // Both columns are read while still sealed, and opened only after the query is done.
  struct SealedSessions {
    std::vector<std::uint8_t> current;
    std::optional<std::vector<std::uint8_t>> previous;
  };
  auto sealed = sql::query_optional(
      conn_, "SELECT session_ciphertext, prev_session_ciphertext FROM sessions WHERE peer_id = ?1",
      [](RowReader& columns) { return SealedSessions{columns.blob(0), columns.optional_blob(1)}; }, peer_id);
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  if (!*sealed) {
    return std::optional<StoredSessions>{};
  }
  const crypto::VaultKey& key = (*material)->vault_key;
  auto current = open_json<crypto::RatchetSession>(key, current_associated_data(peer_id), (*sealed)->current);
  if (!current) {
    return std::unexpected(std::move(current.error()));
  }
  StoredSessions sessions{std::move(*current), std::nullopt};
  // The previous session is opened only on request. Otherwise it stays empty even if one is
  // stored, so an empty `previous` does not prove there is none; in return, a damaged previous
  // blob fails only the loads that ask for it.
  if ((*sealed)->previous && which == SessionsToOpen::CurrentAndPrevious) {
    auto previous =
        open_json<crypto::RatchetSession>(key, previous_associated_data(peer_id), *(*sealed)->previous);
    if (!previous) {
      return std::unexpected(std::move(previous.error()));
    }
    sessions.previous = std::move(*previous);
  }
  return std::optional<StoredSessions>{std::move(sessions)};
}

// Skipped keys are written first and the sessions sealed afterwards, because sealing leaves those
// keys out: were they not stored by then, messages still under way could no longer be read.
StoreResult<void> ChatVault::save_session(std::string_view peer_id, const crypto::RatchetSession& session,
                                          const crypto::RatchetSession* previous) {
  auto material = require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // One commit for the session and its keys, however many there are.
  auto savepoint = sql::lift(sqlite::Savepoint::begin(conn_, "save_session"));
  if (!savepoint) {
    return std::unexpected(std::move(savepoint.error()));
  }
  // Keys of messages not yet received live in their own rows; a session
  // still holding some (as stored before) hands them over here.
  if (auto kept = skipped_keys::keep(*this, peer_id, session.session_id, session.skipped_keys); !kept) {
    return kept;
  }
  // Old keys are pruned only when a new previous session is given, as only then are both remaining
  // session ids known. Without one the stored previous session stays in its slot, and its keys
  // must stay too.
  if (previous != nullptr) {
    if (auto kept = skipped_keys::keep(*this, peer_id, previous->session_id, previous->skipped_keys); !kept) {
      return kept;
    }
    if (auto dropped = skipped_keys::keep_only_sessions(*this, peer_id, session.session_id, previous->session_id);
        !dropped) {
      return dropped;
    }
  }
  const crypto::VaultKey& key = (*material)->vault_key;
  auto sealed_current = seal_session(key, current_associated_data(peer_id), session, *options_.random);
  if (!sealed_current) {
    return std::unexpected(std::move(sealed_current.error()));
  }
  // Left empty, this is stored as NULL, and the COALESCE below then keeps the old slot. With A
  // current and B previous, saving C alone leaves C and B; saving C with A as previous leaves C
  // and A.
  std::optional<std::vector<std::uint8_t>> sealed_previous;
  if (previous != nullptr) {
    auto sealed = seal_session(key, previous_associated_data(peer_id), *previous, *options_.random);
    if (!sealed) {
      return std::unexpected(std::move(sealed.error()));
    }
    sealed_previous = std::move(*sealed);
  }
  // Saving never clears the previous slot: without a new one it keeps the stored one.
  auto saved = sql::execute(conn_,
                            "INSERT INTO sessions (peer_id, session_ciphertext, prev_session_ciphertext, updated_at_ms) "
                            "VALUES (?1, ?2, ?3, ?4) "
                            "ON CONFLICT(peer_id) DO UPDATE SET "
                            "session_ciphertext = excluded.session_ciphertext, "
                            "prev_session_ciphertext = COALESCE(excluded.prev_session_ciphertext, "
                            "sessions.prev_session_ciphertext), "
                            "updated_at_ms = excluded.updated_at_ms",
                            peer_id, std::span<const std::uint8_t>(*sealed_current), sealed_previous,
                            options_.clock->now_ms());
  if (!saved) {
    return saved;
  }
  // Reached only when every write has succeeded. Inside a caller's transaction this merges into
  // it, and the data becomes durable when that one commits.
  return sql::lift(savepoint->release());
}

// Removes what is kept for the peer in three places: skipped keys, retired sessions and the
// session row. It opens no savepoint of its own, so a caller that needs all of it as one change
// has to hold one. A peer without a session row is no error, since deleting nothing succeeds.
StoreResult<void> ChatVault::drop_sessions(std::string_view peer_id) {
  if (auto dropped = skipped_keys::forget_peer(*this, peer_id); !dropped) {
    return dropped;
  }
  if (auto dropped = retired_sessions::forget_peer(*this, peer_id); !dropped) {
    return dropped;
  }
  return sql::execute(conn_, "DELETE FROM sessions WHERE peer_id = ?1", peer_id);
}

}  // namespace quorvane::store
