#pragma once
// The envelope an item waiting for a road was sealed into (a message, a
// chunk of its file, a kept change or receipt), kept in the item's own row
// until a road confirms it. Every attempt sends those same bytes, so a
// refused or unanswered attempt never moves the contact's receiving chain
// on. And only so many envelopes of one contact may wait at once: what is
// sealed beyond waits unsealed, so the sending chain never runs further
// ahead of what the roads confirmed than a receiver can skip, whatever the
// roads deliver first. A kept envelope goes with its row, and from a message
// as soon as the message left, was edited or deleted.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/envelope.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// Envelopes of one contact that may wait for a road at once. With what the
// relay holds for the contact (250 from one sender) and the odd envelope
// sent once and lost, it stays well inside the 1000 messages a receiver
// skips at most.
inline constexpr std::int64_t kMaxKeptEnvelopes = 250;
// Messages and the chunks of their files stop short of it, so receipts and
// the user's changes always find room beside a backlog.
inline constexpr std::int64_t kMaxKeptMessageEnvelopes = 200;

// Which share of the room an item may take.
enum class KeptShare { Messages, Control };

// Where one item keeps its envelope: a row of one of the four tables.
class KeptEnvelopeSlot {
 public:
  static KeptEnvelopeSlot of_message(std::string_view peer_id, std::string_view message_id);
  static KeptEnvelopeSlot of_chunk(std::string_view peer_id, std::string_view message_id, std::uint16_t index);
  // A kept change or receipt as it was listed: its row and revision. A
  // revision that moved on since keeps nothing and finds nothing.
  static KeptEnvelopeSlot of_change(std::string_view peer_id, std::int64_t row, std::int64_t revision,
                                    std::string_view row_key);
  static KeptEnvelopeSlot of_receipt(std::string_view peer_id, std::int64_t row, std::int64_t revision,
                                     std::string_view row_key);

  const std::string& peer_id() const { return peer_id_; }

  // The envelope kept for the item; none when there is none, or when it no
  // longer opens (it is then sealed afresh). Needs the unlocked vault.
  StoreResult<std::optional<crypto::WireEnvelope>> read(ChatVault& vault) const;
  // Keeps `envelope` for the item, unless the item no longer waits (a
  // message that left, a change kept again since). Needs the unlocked vault.
  StoreResult<void> keep(ChatVault& vault, const crypto::WireEnvelope& envelope) const;
  // `envelope` sealed under the vault key for this slot, for a row written
  // with it. Needs the unlocked vault.
  StoreResult<std::vector<std::uint8_t>> seal(ChatVault& vault, const crypto::WireEnvelope& envelope) const;

 private:
  using Key = std::variant<std::string, std::int64_t>;
  KeptEnvelopeSlot(std::string peer_id, std::string_view table, std::string_view row_condition,
                   std::array<Key, 2> keys, std::string associated_data)
      : peer_id_(std::move(peer_id)), table_(table), row_condition_(row_condition), keys_(std::move(keys)),
        associated_data_(std::move(associated_data)) {}

  std::string peer_id_;
  std::string_view table_;
  std::string_view row_condition_;  // names the row by ?1 and ?2
  std::array<Key, 2> keys_;
  std::string associated_data_;
};

// What a kept envelope's sealing is bound to: the item ("message", "chunk",
// "change", "receipt") and its row's natural key.
std::string kept_envelope_associated_data(std::string_view item, std::string_view row_key);

// How many envelopes wait for the contact. Needs no key material.
StoreResult<std::int64_t> kept_envelopes_of(ChatVault& vault, std::string_view peer_id);

// Whether an item of `share` may be sealed for the contact now.
StoreResult<bool> room_to_seal(ChatVault& vault, std::string_view peer_id, KeptShare share);

// The envelope kept for the item in `slot`; else one `seal` makes now (a
// `StoreResult<WireEnvelope>`), kept, when the contact has room for it;
// else none: the item waits until roads confirm what went before.
template <class Seal>
StoreResult<std::optional<crypto::WireEnvelope>> kept_or_sealed(ChatVault& vault, const KeptEnvelopeSlot& slot,
                                                                KeptShare share, Seal seal) {
  using Envelope = std::optional<crypto::WireEnvelope>;
  auto kept = slot.read(vault);
  if (!kept || *kept) {
    return kept;
  }
  auto room = room_to_seal(vault, slot.peer_id(), share);
  if (!room) {
    return std::unexpected(std::move(room.error()));
  }
  if (!*room) {
    return Envelope{};
  }
  auto sealed = seal();
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  if (auto stored = slot.keep(vault, *sealed); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return Envelope{std::move(*sealed)};
}

// Forgets every envelope kept for the contact: what waits is sealed afresh
// when it next goes (a new session begins). Needs no key material.
StoreResult<void> forget_kept_envelopes(ChatVault& vault, std::string_view peer_id);

// The same for the contact's outgoing messages written at or after
// `since_ms` and their chunks alone. Needs no key material.
StoreResult<void> forget_kept_message_envelopes(ChatVault& vault, std::string_view peer_id, std::int64_t since_ms);

}  // namespace quorvane::store
