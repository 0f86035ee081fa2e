#include "store/session_restart.hpp"

#include <string>
#include <utility>

#include "common/uuid.hpp"
#include "crypto/message_body.hpp"
#include "store/contact_blocking.hpp"
#include "store/dm_sealing.hpp"
#include "store/kept_envelopes.hpp"
#include "store/outgoing_messages.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {
namespace {

StoreResult<bool> is_contact(ChatVault& vault, std::string_view peer_id) {
  return sql::exists(vault.connection(), "SELECT 1 FROM contacts WHERE peer_id = ?1", peer_id);
}

StoreResult<bool> has_stored_bundle(ChatVault& vault, std::string_view peer_id) {
  return sql::exists(vault.connection(), "SELECT 1 FROM contacts WHERE peer_id = ?1 AND bundle_json IS NOT NULL",
                     peer_id);
}

StoreResult<void> note_restart(ChatVault& vault, std::string_view peer_id) {
  return sql::execute(vault.connection(),
                      "INSERT INTO session_restarts (peer_id, due) VALUES (?1, 0) "
                      "ON CONFLICT(peer_id) DO UPDATE SET due = 0",
                      peer_id);
}

// Only restarts that unreadable envelopes start count toward their bound: the
// one a restore starts must not hold back the answer to the contact's next
// envelope, which may still be sealed in the old session and is then lost
// unless a second restart has the contact send it again.
StoreResult<void> note_unreadable_answer(ChatVault& vault, std::string_view peer_id) {
  return sql::execute(vault.connection(),
                      "INSERT INTO session_restarts (peer_id, due, last_started_ms) VALUES (?1, 0, ?2) "
                      "ON CONFLICT(peer_id) DO UPDATE SET last_started_ms = excluded.last_started_ms",
                      peer_id, vault.clock().now_ms());
}

// Without a bundle nothing can start yet: the session stays marked, to
// start once the contact's bundle is fetched.
StoreResult<void> mark_waiting_for_bundle(ChatVault& vault, std::string_view peer_id) {
  return sql::execute(vault.connection(),
                      "INSERT INTO session_restarts (peer_id, due) VALUES (?1, 1) "
                      "ON CONFLICT(peer_id) DO UPDATE SET due = 1",
                      peer_id);
}

// The notice is kept as a local message over "local", like the call log:
// the page shows it in its own words, and it is never sent.
StoreResult<StoredMessage> record_unreadable_notice(ChatVault& vault, const crypto::WireEnvelope& envelope) {
  StoredMessage notice;
  notice.id = uuid::v4(vault.random());
  notice.peer_id = envelope.from_peer_id;
  notice.direction = MessageDirection::Incoming;
  notice.sent_at_ms = vault.clock().now_ms();
  notice.delivery_state = DeliveryState::Delivered;
  notice.transport = std::string(kLocalTransport);
  notice.proof.protocol = std::string(kUnreadableNoticeProtocol);
  notice.proof.ciphertext_bytes = envelope.payload_b64.size();
  if (auto stored = insert_message(vault, notice); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return notice;
}

StoreResult<crypto::WireEnvelope> restart_session_in_savepoint(ChatVault& vault, std::string_view peer_id) {
  auto fresh = open_fresh_sending_session(vault, peer_id);
  if (!fresh) {
    return std::unexpected(std::move(fresh.error()));
  }
  auto stored = vault.load_session(peer_id, SessionsToOpen::CurrentOnly);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // The old session stays one step behind, for envelopes still under way.
  if (*stored) {
    if (auto saved = vault.save_session(peer_id, *fresh, &(*stored)->current); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
  }
  const std::int64_t now_ms = vault.clock().now_ms();
  const crypto::DecryptedMessageBody body{.client_msg_id = uuid::v4(vault.random()),
                                          .kind = crypto::message_kind::SessionRestart{},
                                          .text = {},
                                          .sent_at_ms = now_ms,
                                          .reply_to_msg_id = std::nullopt,
                                          .attachment = std::nullopt,
                                          .expires_at_ms = std::nullopt};
  auto sealed = seal_body_for_peer(vault, std::move(*fresh), body,
                                   EnvelopeAddress{.id = body.client_msg_id,
                                                   .to_peer_id = std::string(peer_id),
                                                   .sent_at_ms = now_ms});
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  if (auto noted = note_restart(vault, peer_id); !noted) {
    return std::unexpected(std::move(noted.error()));
  }
  if (auto requeued = requeue_unconfirmed_messages(vault, peer_id); !requeued) {
    return std::unexpected(std::move(requeued.error()));
  }
  return std::move(sealed->envelope);
}

}  // namespace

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
  if (auto released = sql::lift(savepoint->release()); !released) {
    return std::unexpected(std::move(released.error()));
  }
  return envelope;
}

StoreResult<std::vector<crypto::WireEnvelope>> start_due_session_restarts(ChatVault& vault) {
  auto due = contacts_awaiting_restart(vault, MarkedContacts::All);
  if (!due) {
    return std::unexpected(std::move(due.error()));
  }
  std::vector<crypto::WireEnvelope> envelopes;
  for (const std::string& peer_id : *due) {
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

StoreResult<std::optional<incoming::UnreadableEnvelope>> answer_unreadable_envelope(
    ChatVault& vault, const crypto::WireEnvelope& envelope) {
  if (auto material = vault.require_unlocked(); !material) {
    return std::unexpected(std::move(material.error()));
  }
  const std::string& peer_id = envelope.from_peer_id;
  auto known = is_contact(vault, peer_id);
  if (!known) {
    return std::unexpected(std::move(known.error()));
  }
  if (!*known || is_contact_blocked(vault, peer_id)) {
    return std::optional<incoming::UnreadableEnvelope>{};
  }
  auto last_ms = sql::query_optional(vault.connection(),
                                     "SELECT last_started_ms FROM session_restarts WHERE peer_id = ?1",
                                     [](RowReader& columns) { return columns.int64(0); }, peer_id);
  if (!last_ms) {
    return std::unexpected(std::move(last_ms.error()));
  }
  const std::int64_t now_ms = vault.clock().now_ms();
  if (*last_ms && **last_ms > 0 && now_ms - **last_ms < kUnreadableRestartIntervalMs) {
    return std::optional<incoming::UnreadableEnvelope>{};
  }
  auto notice = record_unreadable_notice(vault, envelope);
  if (!notice) {
    return std::unexpected(std::move(notice.error()));
  }
  incoming::UnreadableEnvelope answer{.notice = std::move(*notice), .restart = std::nullopt};
  auto bundled = has_stored_bundle(vault, peer_id);
  if (!bundled) {
    return std::unexpected(std::move(bundled.error()));
  }
  if (*bundled) {
    auto restart = restart_session(vault, peer_id);
    if (!restart) {
      return std::unexpected(std::move(restart.error()));
    }
    answer.restart = std::move(*restart);
  } else if (auto marked = mark_waiting_for_bundle(vault, peer_id); !marked) {
    return std::unexpected(std::move(marked.error()));
  }
  // The notice is bounded all the same.
  if (auto noted = note_unreadable_answer(vault, peer_id); !noted) {
    return std::unexpected(std::move(noted.error()));
  }
  return std::optional<incoming::UnreadableEnvelope>(std::move(answer));
}

StoreResult<void> requeue_unconfirmed_messages(ChatVault& vault, std::string_view peer_id) {
  // What was sealed in the old session is sealed afresh in the new one.
  if (auto forgotten = forget_kept_envelopes(vault, peer_id); !forgotten) {
    return forgotten;
  }
  return sql::execute(vault.connection(),
                      "UPDATE messages SET delivery_state = 'encrypted_local' "
                      "WHERE peer_id = ?1 AND direction = 'outgoing' AND is_deleted = 0 "
                      "AND delivery_state IN ('sent_via_relay', 'sent_via_lan')",
                      peer_id);
}

bool is_unreadable_notice(const StoredMessage& message) {
  return message.transport == kLocalTransport && message.proof.protocol == kUnreadableNoticeProtocol &&
         message.direction == MessageDirection::Incoming;
}

}  // namespace quorvane::store
