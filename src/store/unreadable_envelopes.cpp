#include "store/unreadable_envelopes.hpp"

#include <utility>

#include "common/uuid.hpp"
#include "store/contact_blocking.hpp"
#include "store/contacts.hpp"
#include "store/outgoing_messages.hpp"
#include "store/session_restart.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {
namespace {

using Answer = std::optional<IncomingEnvelopeOutcome>;

StoreResult<bool> is_contact(ChatVault& vault, std::string_view peer_id) {
  return sql::exists(vault.connection(), "SELECT 1 FROM contacts WHERE peer_id = ?1", peer_id);
}

bool answered_lately(std::optional<std::int64_t> last_ms, std::int64_t now_ms) {
  return last_ms && *last_ms > 0 && now_ms - *last_ms < kUnreadableRestartIntervalMs;
}

// The notice is kept as a local message over "local", like the call log:
// the page shows it in its own words, and it is never sent.
StoreResult<StoredMessage> record_unreadable_notice(ChatVault& vault, std::string_view peer_id,
                                                    std::size_t payload_bytes) {
  StoredMessage notice;
  notice.id = uuid::v4(vault.random());
  notice.peer_id = std::string(peer_id);
  notice.direction = MessageDirection::Incoming;
  notice.sent_at_ms = vault.clock().now_ms();
  notice.delivery_state = DeliveryState::Delivered;
  notice.transport = std::string(kLocalTransport);
  notice.proof.protocol = std::string(kUnreadableNoticeProtocol);
  notice.proof.ciphertext_bytes = payload_bytes;
  if (auto stored = insert_message(vault, notice); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return notice;
}

// Whether the conversation's newest row is already such a notice: it
// stands for every envelope that could not be read since.
StoreResult<bool> notice_stands_newest(ChatVault& vault, std::string_view peer_id) {
  return sql::exists(vault.connection(),
                     "SELECT 1 FROM (SELECT transport, proof_json FROM messages WHERE peer_id = ?1 "
                     "ORDER BY sent_at_ms DESC, rowid DESC LIMIT 1) "
                     "WHERE transport = ?2 AND json_extract(proof_json, '$.protocol') = ?3",
                     peer_id, kLocalTransport, kUnreadableNoticeProtocol);
}

// Only the start is bounded: a session that started lately, whichever side
// started it, is not started again, but the person always learns that
// something came unread (a peer may never send it again). One notice
// stands for envelopes that follow it unread with nothing in between.
StoreResult<Answer> answer_contact(ChatVault& vault, const crypto::WireEnvelope& envelope) {
  const std::string& peer_id = envelope.from_peer_id;
  auto lately = session_started_lately(vault, peer_id);
  if (!lately) {
    return std::unexpected(std::move(lately.error()));
  }
  if (*lately) {
    auto noticed = notice_stands_newest(vault, peer_id);
    if (!noticed || *noticed) {
      return noticed ? StoreResult<Answer>(Answer{}) : std::unexpected(std::move(noticed.error()));
    }
    auto notice = record_unreadable_notice(vault, peer_id, envelope.payload_b64.size());
    if (!notice) {
      return std::unexpected(std::move(notice.error()));
    }
    return Answer(incoming::UnreadableEnvelope{.notice = std::move(*notice), .restart = std::nullopt});
  }
  auto notice = record_unreadable_notice(vault, peer_id, envelope.payload_b64.size());
  if (!notice) {
    return std::unexpected(std::move(notice.error()));
  }
  auto restart = restart_or_await_bundle(vault, peer_id);
  if (!restart) {
    return std::unexpected(std::move(restart.error()));
  }
  return Answer(incoming::UnreadableEnvelope{.notice = std::move(*notice), .restart = std::move(*restart)});
}

// One row per sender, the oldest going first past the bound, so no number of
// strangers keeps a new one out for long.
StoreResult<Answer> answer_unknown_sender(ChatVault& vault, std::string_view peer_id) {
  auto asked_ms = sql::query_optional(vault.connection(), "SELECT asked_at_ms FROM unknown_senders WHERE peer_id = ?1",
                                      [](RowReader& columns) { return columns.int64(0); }, peer_id);
  if (!asked_ms) {
    return std::unexpected(std::move(asked_ms.error()));
  }
  const std::int64_t now_ms = vault.clock().now_ms();
  if (answered_lately(*asked_ms, now_ms)) {
    return Answer{};
  }
  if (auto noted = sql::execute(vault.connection(),
                                "INSERT OR REPLACE INTO unknown_senders (peer_id, asked_at_ms) VALUES (?1, ?2)", peer_id,
                                now_ms);
      !noted) {
    return std::unexpected(std::move(noted.error()));
  }
  if (auto bounded = sql::execute(vault.connection(),
                                  "DELETE FROM unknown_senders WHERE peer_id NOT IN (SELECT peer_id FROM "
                                  "unknown_senders ORDER BY asked_at_ms DESC, rowid DESC LIMIT ?1)",
                                  kMaxUnknownSenders);
      !bounded) {
    return std::unexpected(std::move(bounded.error()));
  }
  return Answer(incoming::UnknownSender{std::string(peer_id)});
}

StoreResult<StoredMessage> take_bundle_in_savepoint(ChatVault& vault, const crypto::PreKeyBundle& bundle) {
  auto waiting = sql::exists(vault.connection(), "SELECT 1 FROM unknown_senders WHERE peer_id = ?1", bundle.peer_id);
  if (!waiting) {
    return std::unexpected(std::move(waiting.error()));
  }
  if (!*waiting) {
    return std::unexpected(StoreError(StoreError::ContactNotFound{bundle.peer_id}));
  }
  if (auto added = upsert_contact_from_bundle(vault, bundle, std::nullopt); !added) {
    return std::unexpected(std::move(added.error()));
  }
  // A session the sender started meanwhile stands: a start of ours would
  // take its place.
  auto lately = session_started_lately(vault, bundle.peer_id);
  if (!lately) {
    return std::unexpected(std::move(lately.error()));
  }
  if (!*lately) {
    if (auto marked = mark_restart_awaiting_bundle(vault, bundle.peer_id); !marked) {
      return std::unexpected(std::move(marked.error()));
    }
  }
  if (auto taken = sql::execute(vault.connection(), "DELETE FROM unknown_senders WHERE peer_id = ?1", bundle.peer_id);
      !taken) {
    return std::unexpected(std::move(taken.error()));
  }
  return record_unreadable_notice(vault, bundle.peer_id, 0);
}

}  // namespace

StoreResult<std::optional<IncomingEnvelopeOutcome>> answer_unreadable_envelope(ChatVault& vault,
                                                                               const crypto::WireEnvelope& envelope) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  const std::string& peer_id = envelope.from_peer_id;
  if (peer_id == (*material)->peer_id) {
    return Answer{};
  }
  auto known = is_contact(vault, peer_id);
  if (!known) {
    return std::unexpected(std::move(known.error()));
  }
  if (!*known) {
    return answer_unknown_sender(vault, peer_id);
  }
  if (is_contact_blocked(vault, peer_id)) {
    return Answer{};
  }
  return answer_contact(vault, envelope);
}

StoreResult<std::vector<std::string>> unknown_senders(ChatVault& vault) {
  return sql::query_rows(vault.connection(), "SELECT peer_id FROM unknown_senders ORDER BY asked_at_ms, rowid",
                         [](RowReader& columns) { return columns.text(0); });
}

StoreResult<StoredMessage> take_unknown_senders_bundle(ChatVault& vault, const crypto::PreKeyBundle& bundle) {
  auto savepoint = sql::lift(sqlite::Savepoint::begin(vault.connection(), "take_unknown_senders_bundle"));
  if (!savepoint) {
    return std::unexpected(std::move(savepoint.error()));
  }
  auto notice = take_bundle_in_savepoint(vault, bundle);
  if (!notice) {
    return notice;
  }
  if (auto released = sql::lift(savepoint->release()); !released) {
    return std::unexpected(std::move(released.error()));
  }
  return notice;
}

bool is_unreadable_notice(const StoredMessage& message) {
  return message.transport == kLocalTransport && message.proof.protocol == kUnreadableNoticeProtocol &&
         message.direction == MessageDirection::Incoming;
}

}  // namespace quorvane::store
