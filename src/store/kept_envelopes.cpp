/*
 * Reads, writes, counts and clears sealed envelopes in the `kept_envelope_ciphertext` column of
 * four tables. A slot fixes the table, the row condition, its two keys and the associated data,
 * and `read` and `keep` build their SQL from these. `kept_or_sealed` in the header sets the order:
 * read, ask `room_to_seal`, then keep. Counting and forgetting look only at whether the column is
 * NULL, so they work without the vault key.
 */
#include "store/kept_envelopes.hpp"

#include <limits>

#include <fmt/format.h>

#include "store/sealed_json.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {
namespace {

// Each names its row by ?1 and ?2; a message only while it waits for a road.
constexpr std::string_view kWaitingMessage =
    "id = ?1 AND peer_id = ?2 AND direction = 'outgoing' AND is_deleted = 0 "
    "AND delivery_state IN ('encrypted_local', 'failed')";
// Unlike a message, a chunk is found by its key alone, whatever state its message is in.
constexpr std::string_view kChunk = "message_id = ?1 AND chunk_index = ?2";
// Matching the revision stops an envelope sealed from older content from being attached to a row
// that has since been rewritten.
constexpr std::string_view kKeptRevision = "rowid = ?1 AND revision = ?2";

// Turns the two runtime key types into static ones for binding. `run` is instantiated for all four
// combinations of text and integer, so it must compile for each and return the same type.
template <class Run>
auto with_keys(const std::variant<std::string, std::int64_t>& first,
               const std::variant<std::string, std::int64_t>& second, Run run) {
  return std::visit([&](const auto& a) { return std::visit([&](const auto& b) { return run(a, b); }, second); },
                    first);
}

}  // namespace

// Chunk 3 of message `m1` gives `kept_envelope:chunk:m1:3`. After a change to this format,
// envelopes already stored no longer open, and `read` reports them as none.
std::string kept_envelope_associated_data(std::string_view item, std::string_view row_key) {
  return fmt::format("kept_envelope:{}:{}", item, row_key);
}

// The keys must follow the order of ?1 and ?2 in the condition. The slot holds the table and
// condition as views, so both must outlive it, as these constants do.
KeptEnvelopeSlot KeptEnvelopeSlot::of_message(std::string_view peer_id, std::string_view message_id) {
  return KeptEnvelopeSlot(std::string(peer_id), "messages", kWaitingMessage,
                          {std::string(message_id), std::string(peer_id)},
                          kept_envelope_associated_data("message", fmt::format("{}:{}", message_id, peer_id)));
}

// The peer is not part of the chunk's key; the slot carries it so that room can be counted for the
// right contact.
KeptEnvelopeSlot KeptEnvelopeSlot::of_chunk(std::string_view peer_id, std::string_view message_id,
                                            std::uint16_t index) {
  return KeptEnvelopeSlot(std::string(peer_id), "outgoing_chunks", kChunk,
                          {std::string(message_id), std::int64_t{index}},
                          kept_envelope_associated_data("chunk", fmt::format("{}:{}", message_id, index)));
}

// The row and revision find the row, while the sealing is bound to `row_key`. The caller must pass
// the same `row_key` each time, or the kept envelope will not open.
KeptEnvelopeSlot KeptEnvelopeSlot::of_change(std::string_view peer_id, std::int64_t row, std::int64_t revision,
                                             std::string_view row_key) {
  return KeptEnvelopeSlot(std::string(peer_id), "pending_dm_changes", kKeptRevision, {row, revision},
                          kept_envelope_associated_data("change", row_key));
}

// The item word keeps a receipt's sealing apart from a change's even when their `row_key` is
// equal.
KeptEnvelopeSlot KeptEnvelopeSlot::of_receipt(std::string_view peer_id, std::int64_t row, std::int64_t revision,
                                              std::string_view row_key) {
  return KeptEnvelopeSlot(std::string(peer_id), "pending_receipts", kKeptRevision, {row, revision},
                          kept_envelope_associated_data("receipt", row_key));
}

StoreResult<std::optional<crypto::WireEnvelope>> KeptEnvelopeSlot::read(ChatVault& vault) const {
  using Envelope = std::optional<crypto::WireEnvelope>;
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  const std::string select =
      fmt::format("SELECT kept_envelope_ciphertext FROM {} WHERE {}", table_, row_condition_);
  auto sealed = with_keys(keys_[0], keys_[1], [&](const auto& first, const auto& second) {
    return sql::query_optional(
        vault.connection(), select, [](RowReader& columns) { return columns.optional_blob(0); }, first, second);
  });
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  // The outer optional is empty when no row matched, the inner one when the row keeps no envelope;
  // both mean none.
  if (!*sealed || !**sealed) {
    return Envelope{};
  }
  auto envelope = open_json<crypto::WireEnvelope>((*material)->vault_key, associated_data_, ***sealed);
  // One that does not open (a row that moved) is sealed afresh.
  return envelope ? Envelope{std::move(*envelope)} : Envelope{};
}

StoreResult<std::vector<std::uint8_t>> KeptEnvelopeSlot::seal(ChatVault& vault,
                                                               const crypto::WireEnvelope& envelope) const {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  return seal_json((*material)->vault_key, associated_data_, envelope, vault.random());
}

StoreResult<void> KeptEnvelopeSlot::keep(ChatVault& vault, const crypto::WireEnvelope& envelope) const {
  auto sealed = seal(vault, envelope);
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  const std::string update =
      fmt::format("UPDATE {} SET kept_envelope_ciphertext = ?3 WHERE {}", table_, row_condition_);
  // The keys take ?1 and ?2, so the ciphertext is bound last as ?3. To SQLite an UPDATE that
  // matches no row is a success, so an item that stopped waiting is no error.
  return with_keys(keys_[0], keys_[1], [&](const auto& first, const auto& second) {
    return sql::execute(vault.connection(), update, first, second, std::span<const std::uint8_t>(*sealed));
  });
}

StoreResult<std::int64_t> kept_envelopes_of(ChatVault& vault, std::string_view peer_id) {
  // Each count reads only rows that keep an envelope: the chunks are taken
  // from their own index first (CROSS JOIN fixes that order), never by
  // walking the contact's messages.
  auto count = sql::query_optional(
      vault.connection(),
      "SELECT (SELECT COUNT(*) FROM messages WHERE peer_id = ?1 AND kept_envelope_ciphertext IS NOT NULL) "
      "+ (SELECT COUNT(*) FROM outgoing_chunks c CROSS JOIN messages m ON m.id = c.message_id "
      "   WHERE c.kept_envelope_ciphertext IS NOT NULL AND m.peer_id = ?1) "
      "+ (SELECT COUNT(*) FROM pending_dm_changes WHERE peer_id = ?1 AND kept_envelope_ciphertext IS NOT NULL) "
      "+ (SELECT COUNT(*) FROM pending_receipts WHERE peer_id = ?1 AND kept_envelope_ciphertext IS NOT NULL)",
      [](RowReader& columns) { return columns.int64(0); }, peer_id);
  if (!count) {
    return std::unexpected(std::move(count.error()));
  }
  return count->value_or(0);
}

StoreResult<bool> room_to_seal(ChatVault& vault, std::string_view peer_id, KeptShare share) {
  auto kept = kept_envelopes_of(vault, peer_id);
  if (!kept) {
    return std::unexpected(std::move(kept.error()));
  }
  // Both shares are measured against the contact's total, not against their own kind. With 150
  // messages and 50 receipts kept, the total of 200 stops further messages and chunks, while
  // changes and receipts may go on until it reaches 250.
  return *kept < (share == KeptShare::Messages ? kMaxKeptMessageEnvelopes : kMaxKeptEnvelopes);
}

StoreResult<void> forget_kept_message_envelopes(ChatVault& vault, std::string_view peer_id, std::int64_t since_ms) {
  // A chunk goes by the time of the message it belongs to. Both statements take the same two
  // parameters, and a message sent exactly at `since_ms` is included.
  for (const std::string_view statement :
       {"UPDATE messages SET kept_envelope_ciphertext = NULL "
        "WHERE peer_id = ?1 AND kept_envelope_ciphertext IS NOT NULL AND sent_at_ms >= ?2",
        "UPDATE outgoing_chunks SET kept_envelope_ciphertext = NULL "
        "WHERE message_id IN (SELECT id FROM messages WHERE peer_id = ?1 AND sent_at_ms >= ?2)"}) {
    if (auto done = sql::execute(vault.connection(), statement, peer_id, since_ms); !done) {
      return done;
    }
  }
  return {};
}

StoreResult<void> forget_kept_envelopes(ChatVault& vault, std::string_view peer_id) {
  // The lowest possible time lets every sent time pass, so messages and chunks of any age are
  // cleared.
  if (auto messages = forget_kept_message_envelopes(vault, peer_id, std::numeric_limits<std::int64_t>::min()); !messages) {
    return messages;
  }
  // The updates run one after another and stop at the first failure, with no transaction opened
  // here; a caller that needs all or nothing must hold one.
  for (const std::string_view statement :
       {"UPDATE pending_dm_changes SET kept_envelope_ciphertext = NULL WHERE peer_id = ?1",
        "UPDATE pending_receipts SET kept_envelope_ciphertext = NULL WHERE peer_id = ?1"}) {
    if (auto done = sql::execute(vault.connection(), statement, peer_id); !done) {
      return done;
    }
  }
  return {};
}

}  // namespace quorvane::store
