#pragma once
// Test helpers for direct messages between two real vault files: Ann and
// Bob, each with a vault of their own on one manual clock, who learn each
// other's bundles and hand envelopes across by hand.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "common/clock.hpp"
#include "common/hex.hpp"
#include "common/sqlite.hpp"
#include "crypto/envelope.hpp"
#include "crypto/message_body.hpp"
#include "store/contacts.hpp"
#include "store/incoming_decryption.hpp"
#include "store/incoming_envelopes.hpp"
#include "store/outgoing_messages.hpp"
#include "store/sql_steps.hpp"
#include "store/sqlite_store.hpp"
#include "store/test_vault.hpp"

namespace quorvane::store::testing {

// The value of a result a test relies on; a failure ends the test.
template <class T>
T must(StoreResult<T> result, std::string_view what = "store operation") {
  if (!result) {
    ADD_FAILURE() << what << " failed: " << result.error();
    throw std::runtime_error("unexpected store error");
  }
  if constexpr (!std::is_void_v<T>) {
    return std::move(*result);
  }
}

// Every row of the vault's conversation tables, raw (sealed columns as hex),
// in a fixed order: equal texts mean nothing was written in between.
inline std::string vault_rows(ChatVault& vault) {
  static constexpr std::string_view kTables[] = {"contacts",           "sessions",           "one_time_prekeys",
                                                 "messages",           "processed_envelopes", "attachments",
                                                 "pending_attachments", "attachment_chunks", "message_reactions"};
  std::string dump;
  for (const std::string_view table : kTables) {
    dump += std::string(table) + ":\n";
    auto statement = vault.connection().prepare("SELECT * FROM " + std::string(table) + " ORDER BY 1, 2");
    if (!statement) {
      return "<" + statement.error().to_string() + ">";
    }
    sqlite3_stmt* raw = statement->native_handle();
    while (statement->step().value_or(sqlite::StepResult::Done) == sqlite::StepResult::Row) {
      for (int column = 0; column < statement->column_count(); ++column) {
        if (sqlite3_column_type(raw, column) == SQLITE_BLOB) {
          const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(raw, column));
          const auto size = static_cast<std::size_t>(sqlite3_column_bytes(raw, column));
          dump += hex::encode(std::span<const std::uint8_t>(data, size));
        } else if (const auto* text = sqlite3_column_text(raw, column)) {
          dump += reinterpret_cast<const char*>(text);
        } else {
          dump += "NULL";
        }
        dump += '|';
      }
      dump += '\n';
    }
  }
  return dump;
}

// The body an envelope carries, opened the way `receiver` would open it;
// every write of the attempt is rolled back.
inline crypto::DecryptedMessageBody peek_body(ChatVault& receiver, const crypto::WireEnvelope& envelope) {
  auto savepoint = sqlite::Savepoint::begin(receiver.connection(), "peek_body");
  EXPECT_TRUE(savepoint);
  auto payload = envelope.decode_payload();
  if (!payload) {
    ADD_FAILURE() << payload.error().to_string();
    throw std::runtime_error("unreadable payload");
  }
  DecryptedPayload decrypted = must(decrypt_incoming_payload(receiver, envelope, *payload), "peek decryption");
  auto body = crypto::DecryptedMessageBody::from_json(std::span<const std::uint8_t>(decrypted.plaintext));
  if (!body) {
    ADD_FAILURE() << body.error().to_string();
    throw std::runtime_error("unreadable body");
  }
  return std::move(*body);
}

// The same envelope with its payload replaced.
inline crypto::WireEnvelope with_payload(crypto::WireEnvelope envelope, const crypto::EncryptedPayload& payload) {
  auto rewrapped = crypto::WireEnvelope::from_payload(envelope.id, envelope.from_peer_id, envelope.to_peer_id,
                                                      envelope.sent_at_ms, payload);
  EXPECT_TRUE(rewrapped);
  return *rewrapped;
}

class TwoVaultTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kStartMs = 1'700'000'000'000;

  void SetUp() override {
    ann_id_ = must(ann_.initialize_identity("Ann", std::nullopt, std::nullopt)).peer_id;
    bob_id_ = must(bob_.initialize_identity("Bob", std::nullopt, std::nullopt)).peer_id;
  }

  static VaultOptions options_with(const Clock& clock) {
    VaultOptions options = cheap_options();
    options.clock = &clock;
    return options;
  }

  // `who` adds `whom` from the bundle `whom` publishes, offering its lowest
  // one-time pre-key when asked.
  static void introduce(ChatVault& who, ChatVault& whom, bool with_opk) {
    const crypto::PreKeyBundle bundle = must(whom.build_public_bundle(with_opk), "bundle");
    must(upsert_contact_from_bundle(who, bundle, std::nullopt), "adding the contact");
  }

  // Sends a text and moves the clock on, so messages keep their order. A
  // message recorded as sent over "relay" is sealed however many wait.
  crypto::WireEnvelope send(ChatVault& from, std::string_view to, std::string_view text,
                            std::string_view transport = "local") {
    OutgoingDm sent = must(encrypt_outgoing_dm_rich(from, to, text, std::nullopt, std::nullopt, transport), "send");
    clock_.advance_ms(1000);
    return std::move(sent.envelope).value();
  }

  crypto::WireEnvelope control(ChatVault& from, std::string_view to, crypto::MessageKind kind) {
    auto envelope = must(encrypt_dm_control_kind(from, to, std::move(kind)), "control message");
    clock_.advance_ms(1000);
    return envelope;
  }

  IncomingEnvelopeOutcome receive(ChatVault& to, const crypto::WireEnvelope& envelope) {
    return must(process_incoming_envelope(to, envelope, "relay"), "processing");
  }

  static std::string row_text(ChatVault& vault, const std::string& query) {
    auto& db = raw_connection(vault);
    return query_text(db, query);
  }

  ManualClock clock_{kStartMs};
  TempDir dir_;
  ChatVault ann_ = open_vault(dir_ / "ann.db", options_with(clock_));
  ChatVault bob_ = open_vault(dir_ / "bob.db", options_with(clock_));
  std::string ann_id_;
  std::string bob_id_;
};

}  // namespace quorvane::store::testing
