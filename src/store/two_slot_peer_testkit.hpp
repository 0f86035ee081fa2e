#pragma once
// A peer written from the protocol's design alone, out of the crypto
// library, sharing nothing of the store: for tests of what this program
// must keep doing with such a peer. Per contact it keeps only a current and
// a previous session; an incoming start becomes the current one and pushes
// the previous one out; it starts a session only when it has none (unless
// told to start afresh); it answers each text (a file's announcement too)
// with a delivery receipt that names the message alone, keeps the chunks
// of files, and drops, unanswered, what it cannot open or has taken before.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/clock.hpp"
#include "common/secret.hpp"
#include "common/uuid.hpp"
#include "crypto/envelope.hpp"
#include "crypto/message_body.hpp"
#include "crypto/pairwise_testkit.hpp"
#include "crypto/ratchet.hpp"
#include "crypto/x3dh.hpp"

namespace quorvane::store::testing {

class TwoSlotPeer {
 public:
  explicit TwoSlotPeer(const Clock& clock) : clock_(clock) {}

  std::string peer_id() const { return keys_.peer_id(); }
  // The bundle it publishes, offering its first one-time pre-key.
  crypto::PreKeyBundle bundle() const { return keys_.bundle(0); }

  // A text to `contact`, in the current session; a session is started
  // from `contact`'s bundle first when there is none.
  crypto::WireEnvelope send_text(const crypto::PreKeyBundle& contact, std::string_view text) {
    if (!current_) {
      start_session(contact);
    }
    const std::string id = uuid::v4();
    return seal(contact.peer_id, body(id, crypto::message_kind::Text{}, std::string(text)));
  }

  // Starts a session of its own although it may hold one.
  void start_session(const crypto::PreKeyBundle& contact) {
    auto initiation = crypto::x3dh_initiate(keys_.identity, contact);
    EXPECT_TRUE(initiation) << initiation.error().to_string();
    auto session = crypto::RatchetSession::init_sender(uuid::v4(), initiation->shared_secret, contact.spk_pub,
                                                       initiation->associated_data, initiation->header);
    EXPECT_TRUE(session) << session.error().to_string();
    current_ = std::move(*session);
  }

  // Takes one envelope; a text is answered with a delivery receipt, which
  // is returned. Everything it could not open is counted.
  std::optional<crypto::WireEnvelope> receive(const crypto::WireEnvelope& envelope) {
    if (envelope.to_peer_id != peer_id() || taken_.contains(envelope.id)) {
      return std::nullopt;
    }
    auto payload = envelope.decode_payload();
    if (!payload) {
      ++unopened_;
      return std::nullopt;
    }
    auto plaintext = open(envelope, *payload);
    if (!plaintext) {
      ++unopened_;
      return std::nullopt;
    }
    auto read = crypto::DecryptedMessageBody::from_json(std::span<const std::uint8_t>(*plaintext));
    if (!read) {
      ++unopened_;
      return std::nullopt;
    }
    taken_.insert(envelope.id);
    if (std::holds_alternative<crypto::message_kind::Text>(read->kind)) {
      texts_.push_back(read->text);
      if (read->attachment && read->attachment->chunk_count > 0) {
        announced_chunks_[read->attachment->attachment_id] = read->attachment->chunk_count;
      }
      return seal(envelope.from_peer_id,
                  body(uuid::v4(), crypto::message_kind::DeliveryReceipt{envelope.id}, std::string()));
    }
    if (const auto* chunk = std::get_if<crypto::message_kind::FileChunk>(&read->kind)) {
      ++chunks_taken_;
      chunks_[chunk->attachment_id].insert(chunk->chunk_index);
    }
    if (const auto* receipt = std::get_if<crypto::message_kind::DeliveryReceipt>(&read->kind)) {
      acknowledged_.insert(receipt->ack_msg_id);
      receipt_bodies_.emplace_back(plaintext->begin(), plaintext->end());
    }
    if (std::holds_alternative<crypto::message_kind::ReadReceipt>(read->kind)) {
      receipt_bodies_.emplace_back(plaintext->begin(), plaintext->end());
    }
    return std::nullopt;
  }

  // A read receipt for the contact's message `message_id`, in the current session.
  crypto::WireEnvelope read_receipt(const std::string& to, const std::string& message_id) {
    return seal(to, body(uuid::v4(), crypto::message_kind::ReadReceipt{message_id}, std::string()));
  }

  // Whether every chunk the file's announcement counted has come.
  bool holds_whole(const std::string& attachment_id) const {
    const auto announced = announced_chunks_.find(attachment_id);
    const auto held = chunks_.find(attachment_id);
    return announced != announced_chunks_.end() && held != chunks_.end() && held->second.size() == announced->second;
  }
  // Chunk envelopes taken, a chunk sent again counted each time.
  int chunks_taken() const { return chunks_taken_; }
  // The plaintext of each receipt of the contact's, as it came.
  const std::vector<std::string>& receipt_bodies() const { return receipt_bodies_; }

  const std::vector<std::string>& texts() const { return texts_; }
  // The ids its contact's delivery receipts named.
  const std::set<std::string>& acknowledged() const { return acknowledged_; }
  int unopened() const { return unopened_; }

 private:
  crypto::DecryptedMessageBody body(std::string id, crypto::MessageKind kind, std::string text) const {
    return crypto::DecryptedMessageBody{.client_msg_id = std::move(id),
                                        .kind = std::move(kind),
                                        .text = std::move(text),
                                        .sent_at_ms = clock_.now_ms(),
                                        .reply_to_msg_id = std::nullopt,
                                        .attachment = std::nullopt,
                                        .expires_at_ms = std::nullopt};
  }

  crypto::WireEnvelope seal(const std::string& to, const crypto::DecryptedMessageBody& body) {
    const std::string json = body.to_json();
    auto payload = current_->encrypt(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    EXPECT_TRUE(payload) << payload.error().to_string();
    auto envelope = crypto::WireEnvelope::from_payload(body.client_msg_id, peer_id(), to, body.sent_at_ms, *payload);
    EXPECT_TRUE(envelope) << envelope.error().to_string();
    return std::move(*envelope);
  }

  // The current session, else the previous one, else a start the
  // envelope's sender made, which becomes the current session.
  std::optional<SecretVector> open(const crypto::WireEnvelope& envelope, const crypto::EncryptedPayload& payload) {
    for (std::optional<crypto::RatchetSession>* slot : {&current_, &previous_}) {
      if (!*slot) {
        continue;
      }
      crypto::RatchetSession attempt = **slot;
      if (auto plaintext = attempt.decrypt(payload)) {
        *slot = std::move(attempt);
        return std::move(*plaintext);
      }
    }
    if (!payload.x3dh_init || payload.x3dh_init->sender_peer_id != envelope.from_peer_id) {
      return std::nullopt;
    }
    const crypto::X3dhInitHeader& header = *payload.x3dh_init;
    const crypto::OneTimePreKeyPair* opk = nullptr;
    if (header.opk_id) {
      opk = used_opks_.contains(*header.opk_id) ? nullptr : keys_.one_time_prekey(header.opk_id);
      if (opk == nullptr) {
        return std::nullopt;
      }
    }
    auto response = crypto::x3dh_respond(keys_.identity, keys_.signed_prekey, opk, header);
    if (!response) {
      return std::nullopt;
    }
    crypto::RatchetSession fresh = crypto::RatchetSession::init_receiver(
        uuid::v4(), response->shared_secret, keys_.signed_prekey, response->associated_data);
    auto plaintext = fresh.decrypt(payload);
    if (!plaintext) {
      return std::nullopt;
    }
    if (opk != nullptr) {
      used_opks_.insert(opk->id);
    }
    previous_ = std::move(current_);
    current_ = std::move(fresh);
    return std::move(*plaintext);
  }

  const Clock& clock_;
  crypto::testing::Party keys_;
  std::optional<crypto::RatchetSession> current_;
  std::optional<crypto::RatchetSession> previous_;
  std::set<std::uint32_t> used_opks_;
  std::set<std::string> taken_;
  std::vector<std::string> texts_;
  std::set<std::string> acknowledged_;
  std::map<std::string, std::size_t> announced_chunks_;
  std::map<std::string, std::set<std::uint16_t>> chunks_;
  std::vector<std::string> receipt_bodies_;
  int chunks_taken_ = 0;
  int unopened_ = 0;
};

}  // namespace quorvane::store::testing
