/*
 * Starts sessions with contacts afresh and keeps, in one `session_restarts` row per contact,
 * whether a start is due, when the last one was and the envelope that announces it. The marking
 * functions set `due`; `start_due_session_restarts` later turns each mark into a new session
 * through `restart_session`, which seals the announcing envelope, keeps it and queues the
 * contact's unconfirmed traffic again. The kept envelope is handed out by `kept_session_starts`
 * until `settle_session_start` clears it, or until a newer start from either side replaces or
 * drops it. session_requeue.cpp writes its own columns in the same rows, so the upserts here leave
 * those alone.
 */
#include "store/session_restart.hpp"

#include <string>
#include <utility>
#include <variant>

#include "common/uuid.hpp"
#include "crypto/message_body.hpp"
#include "store/contact_blocking.hpp"
#include "store/dm_sealing.hpp"
#include "store/retired_sessions.hpp"
#include "store/session_requeue.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {
namespace {

static_assert(kRequeueIntervalMs == kSessionStartIntervalMs, "a contact's starts resend as often as this side's");

// The mark goes, and the start's envelope is kept until a road confirms
// it; a newer start takes the place of an older one.
StoreResult<void> keep_start(ChatVault& vault, std::string_view peer_id, const crypto::WireEnvelope& envelope) {
  // The conflict branch names three columns, so an existing row keeps `last_requeued_ms` and
  // `requeue_owed`, which `owe_requeue_if_lately` reads. Clearing `due` in the same statement that
  // stores the envelope means the row does not show both a finished start and a pending one.
  return sql::execute(vault.connection(),
                      "INSERT INTO session_restarts (peer_id, due, last_started_ms, start_envelope) "
                      "VALUES (?1, 0, ?2, ?3) ON CONFLICT(peer_id) DO UPDATE SET due = 0, "
                      "last_started_ms = excluded.last_started_ms, start_envelope = excluded.start_envelope",
                      peer_id, vault.clock().now_ms(), envelope.to_json());
}

// Writes the sessions, the start's row and the requeue marks in several steps, so it has to run
// inside the savepoint that `restart_session` opens.
StoreResult<crypto::WireEnvelope> restart_session_in_savepoint(ChatVault& vault, std::string_view peer_id) {
  auto fresh = open_fresh_sending_session(vault, peer_id);
  if (!fresh) {
    return std::unexpected(std::move(fresh.error()));
  }
  auto stored = vault.load_session(peer_id, SessionsToOpen::CurrentOnly);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // The old session stays one step behind, for envelopes still under way,
  // and the one behind it is retired rather than dropped.
  if (*stored) {
    // Must come before `save_session`, which is handed the current session as the new previous one
    // and so takes the place of the session stored there until now.
    if (auto retired = retired_sessions::retire_previous(vault, peer_id); !retired) {
      return std::unexpected(std::move(retired.error()));
    }
    if (auto saved = vault.save_session(peer_id, *fresh, &(*stored)->current); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
  }
  const std::int64_t now_ms = vault.clock().now_ms();
  // One id serves as message id, acknowledged id and envelope id. A receipt that acknowledges its
  // own envelope is what `is_session_start` recognizes, so the three must stay equal. The body
  // takes copies, which is why `id` can be moved into the address afterwards.
  std::string id = uuid::v4(vault.random());
  const crypto::DecryptedMessageBody body{.client_msg_id = id,
                                          .kind = crypto::message_kind::DeliveryReceipt{id},
                                          .text = {},
                                          .sent_at_ms = now_ms,
                                          .reply_to_msg_id = std::nullopt,
                                          .attachment = std::nullopt,
                                          .expires_at_ms = std::nullopt};
  auto sealed = seal_body_for_peer(vault, std::move(*fresh), body,
                                   EnvelopeAddress{.id = std::move(id),
                                                   .to_peer_id = std::string(peer_id),
                                                   .sent_at_ms = now_ms});
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  if (auto kept = keep_start(vault, peer_id, sealed->envelope); !kept) {
    return std::unexpected(std::move(kept.error()));
  }
  // As this side's own start, it skips the `owe_requeue_if_lately` check: the whole backlog is
  // queued now, and `note_requeued` also clears a requeue still owed from the contact's starts.
  if (auto requeued = requeue_for_fresh_session(vault, peer_id, FreshStartBy::ThisSide); !requeued) {
    return std::unexpected(std::move(requeued.error()));
  }
  return std::move(sealed->envelope);
}

}  // namespace

// A `last_started_ms` of 0 stands for no start yet, as in rows made by
// `mark_all_sessions_for_restart` or `note_requeued`. The interval equals `kRequeueIntervalMs`,
// 60'000 ms: after a start at 100'000 this is true at 159'999 and false at 160'000. The time
// written by `mark_restart_awaiting_bundle` counts as a start too.
StoreResult<bool> session_started_lately(ChatVault& vault, std::string_view peer_id) {
  return sql::exists(vault.connection(),
                     "SELECT 1 FROM session_restarts WHERE peer_id = ?1 AND last_started_ms > 0 "
                     "AND ?2 - last_started_ms < ?3",
                     peer_id, vault.clock().now_ms(), kSessionStartIntervalMs);
}

// The contact's start settles this side's mark and drops the envelope of its own earlier start.
// `requeue_for_fresh_session` for the same start has to run first: within the interval it reads
// `last_started_ms` as the previous start, and with the new time already here it would queue only
// messages written from now on.
StoreResult<void> take_peer_session_start(ChatVault& vault, std::string_view peer_id) {
  return sql::execute(vault.connection(),
                      "INSERT INTO session_restarts (peer_id, due, last_started_ms) VALUES (?1, 0, ?2) "
                      "ON CONFLICT(peer_id) DO UPDATE SET due = 0, last_started_ms = excluded.last_started_ms, "
                      "start_envelope = NULL",
                      peer_id, vault.clock().now_ms());
}

// `WHERE true` is needed by SQLite's parser, which could otherwise take the `ON` after a `SELECT`
// for a join condition. New rows get a start time of 0 so that the mark does not read as a recent
// start; existing rows keep their time and their kept envelope.
StoreResult<void> mark_all_sessions_for_restart(ChatVault& vault) {
  return sql::execute(vault.connection(),
                      "INSERT INTO session_restarts (peer_id, due, last_started_ms) "
                      "SELECT peer_id, 1, 0 FROM sessions WHERE true "
                      "ON CONFLICT(peer_id) DO UPDATE SET due = 1");
}

StoreResult<crypto::WireEnvelope> restart_session(ChatVault& vault, std::string_view peer_id) {
  auto savepoint = sql::lift(sqlite::Savepoint::begin(vault.connection(), "restart_session"));
  if (!savepoint) {
    return std::unexpected(std::move(savepoint.error()));
  }
  auto envelope = restart_session_in_savepoint(vault, peer_id);
  if (!envelope) {
    return envelope;
  }
  // Reached only when every step succeeded; on an error the function returns before the release.
  if (auto released = sql::lift(savepoint->release()); !released) {
    return std::unexpected(std::move(released.error()));
  }
  return envelope;
}

StoreResult<std::vector<crypto::WireEnvelope>> start_due_session_restarts(ChatVault& vault) {
  // Owed requeues need no key material, so they are settled before `start_due_session_restart` can
  // fail on a locked vault.
  if (auto owed = requeue_owed_sessions(vault); !owed) {
    return std::unexpected(std::move(owed.error()));
  }
  auto due = contacts_awaiting_restart(vault, MarkedContacts::All);
  if (!due) {
    return std::unexpected(std::move(due.error()));
  }
  std::vector<crypto::WireEnvelope> envelopes;
  for (const std::string& peer_id : *due) {
    // The list also holds contacts without a bundle; for these the call gives none and their mark
    // stays. An error ends the loop and the envelopes gathered so far are not returned, but
    // `restart_session` has stored each in its row, where `kept_session_starts` finds it.
    auto envelope = start_due_session_restart(vault, peer_id);
    if (!envelope) {
      return std::unexpected(std::move(envelope.error()));
    }
    if (*envelope) {
      envelopes.push_back(std::move(**envelope));
    }
  }
  return envelopes;
}

// A locked vault is an error even when nothing is due. A contact that is unmarked, blocked or
// without a bundle gives none, and its row is left as it is, so a mark can still be honoured once
// the bundle arrives or the block is lifted.
StoreResult<std::optional<crypto::WireEnvelope>> start_due_session_restart(ChatVault& vault, std::string_view peer_id) {
  if (auto material = vault.require_unlocked(); !material) {
    return std::unexpected(std::move(material.error()));
  }
  auto due = sql::exists(vault.connection(),
                         "SELECT 1 FROM session_restarts r INNER JOIN contacts c ON c.peer_id = r.peer_id "
                         "WHERE r.peer_id = ?1 AND r.due = 1 AND c.bundle_json IS NOT NULL",
                         peer_id);
  if (!due) {
    return std::unexpected(std::move(due.error()));
  }
  if (!*due || is_contact_blocked(vault, peer_id)) {
    return std::optional<crypto::WireEnvelope>{};
  }
  auto envelope = restart_session(vault, peer_id);
  if (!envelope) {
    return std::unexpected(std::move(envelope.error()));
  }
  return std::optional<crypto::WireEnvelope>(std::move(*envelope));
}

// Stamps the current time although no session starts, so `session_started_lately` holds for an
// interval after the mark, unlike after `mark_all_sessions_for_restart`.
StoreResult<void> mark_restart_awaiting_bundle(ChatVault& vault, std::string_view peer_id) {
  return sql::execute(vault.connection(),
                      "INSERT INTO session_restarts (peer_id, due, last_started_ms) VALUES (?1, 1, ?2) "
                      "ON CONFLICT(peer_id) DO UPDATE SET due = 1, last_started_ms = excluded.last_started_ms",
                      peer_id, vault.clock().now_ms());
}

// `?1` is 0 for `All`, which makes the bundle condition true for each row, and 1 for
// `WithoutBundle`, which leaves only rows whose `bundle_json` is null. The join passes over marks
// whose peer is not in `contacts`, and blocked contacts are taken out afterwards.
StoreResult<std::vector<std::string>> contacts_awaiting_restart(ChatVault& vault, MarkedContacts which) {
  auto marked = sql::query_rows(
      vault.connection(),
      "SELECT r.peer_id FROM session_restarts r INNER JOIN contacts c ON c.peer_id = r.peer_id "
      "WHERE r.due = 1 AND (?1 = 0 OR c.bundle_json IS NULL) ORDER BY r.peer_id",
      [](RowReader& columns) { return columns.text(0); },
      static_cast<std::int64_t>(which == MarkedContacts::WithoutBundle));
  if (!marked) {
    return std::unexpected(std::move(marked.error()));
  }
  std::erase_if(*marked, [&](const std::string& peer_id) { return is_contact_blocked(vault, peer_id); });
  return marked;
}

// With a bundle the session restarts at once, whether or not a start was marked due. Without one
// the result is none, and the mark lets `start_due_session_restarts` make the start after a bundle
// is stored.
StoreResult<std::optional<crypto::WireEnvelope>> restart_or_await_bundle(ChatVault& vault, std::string_view peer_id) {
  auto bundled = sql::exists(vault.connection(),
                             "SELECT 1 FROM contacts WHERE peer_id = ?1 AND bundle_json IS NOT NULL", peer_id);
  if (!bundled) {
    return std::unexpected(std::move(bundled.error()));
  }
  if (!*bundled) {
    auto marked = mark_restart_awaiting_bundle(vault, peer_id);
    return marked ? StoreResult<std::optional<crypto::WireEnvelope>>(std::nullopt)
                  : std::unexpected(std::move(marked.error()));
  }
  auto envelope = restart_session(vault, peer_id);
  if (!envelope) {
    return std::unexpected(std::move(envelope.error()));
  }
  return std::optional<crypto::WireEnvelope>(std::move(*envelope));
}

// Accepts two forms: the `SessionRestart` kind, and a receipt that acknowledges the envelope
// carrying it, as `restart_session` sends. In an envelope with id `a1`, a receipt for `a1` is a
// start, while one for `b2` is an ordinary receipt.
bool is_session_start(const crypto::DecryptedMessageBody& body, const crypto::WireEnvelope& envelope) {
  if (std::holds_alternative<crypto::message_kind::SessionRestart>(body.kind)) {
    return true;
  }
  const auto* receipt = std::get_if<crypto::message_kind::DeliveryReceipt>(&body.kind);
  return receipt != nullptr && receipt->ack_msg_id == envelope.id;
}

StoreResult<std::vector<crypto::WireEnvelope>> kept_session_starts(ChatVault& vault,
                                                                   std::optional<std::string_view> peer_id) {
  // `?1` tells whether a peer was given; at 0 the comparison with `?2` has no effect and every
  // unblocked contact's start is read. Reading clears nothing, so the same envelope comes back on
  // each call until it is settled or replaced.
  auto kept = sql::query_rows(
      vault.connection(),
      "SELECT r.start_envelope FROM session_restarts r INNER JOIN contacts c ON c.peer_id = r.peer_id "
      "WHERE r.start_envelope IS NOT NULL AND c.is_blocked = 0 AND (?1 = 0 OR r.peer_id = ?2) ORDER BY r.peer_id",
      [](RowReader& columns) { return columns.text(0); }, std::int64_t{peer_id ? 1 : 0},
      peer_id.value_or(std::string_view()));
  if (!kept) {
    return std::unexpected(std::move(kept.error()));
  }
  std::vector<crypto::WireEnvelope> envelopes;
  for (const std::string& text : *kept) {
    // Written by this program; one that does not read is dropped with its row's next start.
    if (auto envelope = crypto::WireEnvelope::from_json(text)) {
      envelopes.push_back(std::move(*envelope));
    }
  }
  return envelopes;
}

// Matching the envelope's id keeps a late confirmation of an older start from clearing the newer
// one now in the row. No match, or no kept envelope, changes nothing and still succeeds.
StoreResult<void> settle_session_start(ChatVault& vault, std::string_view peer_id, std::string_view envelope_id) {
  return sql::execute(vault.connection(),
                      "UPDATE session_restarts SET start_envelope = NULL "
                      "WHERE peer_id = ?1 AND json_extract(start_envelope, '$.id') = ?2",
                      peer_id, envelope_id);
}

// Removes the whole row, so the due mark, the kept envelope, an owed requeue and both times go
// together; the next start or requeue is then no longer held to an interval.
StoreResult<void> forget_session_starts(ChatVault& vault, std::string_view peer_id) {
  return sql::execute(vault.connection(), "DELETE FROM session_restarts WHERE peer_id = ?1", peer_id);
}

}  // namespace quorvane::store
