// Keys of messages that have not arrived yet: kept in rows of their own, so
// a conversation with many of them costs no more per message than one
// without; they open their messages after a restart, the oldest go past the
// limit, and they go with their session.

#include <gtest/gtest.h>

#include "store/contacts.hpp"
#include "store/sealed_json.hpp"
#include "store/skipped_message_keys.hpp"
#include "store/test_conversation.hpp"
#include "store/test_messages.hpp"

namespace quorvane::store {
namespace {

using testing::must;

class SkippedMessageKeys : public testing::TwoVaultTest {
 protected:
  void SetUp() override {
    TwoVaultTest::SetUp();
    introduce(ann_, bob_, /*with_opk=*/true);
    receive(bob_, send(ann_, bob_id_, "hello"));
    receive(ann_, send(bob_, ann_id_, "hi"));
  }

  std::vector<crypto::WireEnvelope> send_many(std::size_t count) {
    std::vector<crypto::WireEnvelope> envelopes;
    for (std::size_t i = 0; i < count; ++i) {
      envelopes.push_back(send(ann_, bob_id_, "m" + std::to_string(i), "relay"));
    }
    return envelopes;
  }

  std::string opened_text(ChatVault& vault, const crypto::WireEnvelope& envelope) {
    auto outcome = process_incoming_envelope(vault, envelope, "relay");
    if (!outcome) {
      return "refused: " + outcome.error().to_string();
    }
    const auto* stored = std::get_if<incoming::DirectMessageStored>(&*outcome);
    return stored == nullptr ? std::string("not a message") : stored->message.text;
  }

  std::int64_t kept_keys(ChatVault& vault) {
    return testing::count_rows(vault, "SELECT COUNT(*) FROM skipped_message_keys");
  }

  std::int64_t sealed_session_bytes(ChatVault& vault) {
    return testing::count_rows(vault, "SELECT length(session_ciphertext) FROM sessions");
  }
};

TEST_F(SkippedMessageKeys, AreKeptApartFromTheSessionAndOpenTheirMessagesAfterARestart) {
  const std::int64_t session_bytes_before = sealed_session_bytes(bob_);
  const auto envelopes = send_many(1002);
  EXPECT_EQ(opened_text(bob_, envelopes[1000]), "m1000");
  EXPECT_EQ(kept_keys(bob_), 1000);
  EXPECT_LT(sealed_session_bytes(bob_), session_bytes_before + 200) << "the session does not carry the keys";
  EXPECT_EQ(opened_text(bob_, envelopes[1001]), "m1001");

  bob_ = testing::reopen_vault(std::move(bob_), options_with(clock_));
  must(bob_.unlock(std::nullopt));
  for (const std::size_t index : {0u, 500u, 999u}) {
    EXPECT_EQ(opened_text(bob_, envelopes[index]), "m" + std::to_string(index));
  }
  EXPECT_EQ(kept_keys(bob_), 997) << "a used key goes";
  // Sending back reads and writes only the session itself.
  receive(ann_, send(bob_, ann_id_, "got them"));
  EXPECT_EQ(kept_keys(bob_), 997);
}

// The same oldest-first limit as the session's own list: past 2000 keys
// the oldest go, and their messages can no longer be opened.
TEST_F(SkippedMessageKeys, PastTheLimitTheOldestGo) {
  const auto envelopes = send_many(2501);
  for (const std::size_t index : {1000u, 2000u, 2500u}) {
    EXPECT_EQ(opened_text(bob_, envelopes[index]), "m" + std::to_string(index));
  }
  EXPECT_EQ(kept_keys(bob_), static_cast<std::int64_t>(crypto::RatchetSession::kMaxSkippedKeys));
  EXPECT_NE(opened_text(bob_, envelopes[497]), "m497");
  for (const std::size_t index : {498u, 1999u, 2001u, 2499u}) {
    EXPECT_EQ(opened_text(bob_, envelopes[index]), "m" + std::to_string(index));
  }
}

// A session stored with its keys inside (as vaults held them before) still
// opens those messages, and hands its keys to their rows when next saved.
TEST_F(SkippedMessageKeys, ASessionHoldingItsKeysHandsThemOver) {
  const auto envelopes = send_many(4);
  EXPECT_EQ(opened_text(bob_, envelopes[3]), "m3");
  crypto::RatchetSession legacy = must(bob_.load_session(ann_id_))->current;
  for (std::uint32_t n = 0; n < 3; ++n) {
    auto payload = envelopes[n].decode_payload();
    ASSERT_TRUE(payload);
    legacy.skipped_keys.push_back(*must(skipped_keys::find(bob_, ann_id_, legacy.session_id, payload->header)));
  }
  const crypto::VaultKey& key = must(bob_.require_unlocked())->vault_key;
  must(sql::execute(bob_.connection(), "UPDATE sessions SET session_ciphertext = ?1 WHERE peer_id = ?2",
                    std::span<const std::uint8_t>(must(seal_json(key, "sess:" + ann_id_, legacy, bob_.random()))),
                    ann_id_));
  must(sql::execute(bob_.connection(), "DELETE FROM skipped_message_keys"));

  EXPECT_EQ(opened_text(bob_, envelopes[1]), "m1");
  EXPECT_EQ(kept_keys(bob_), 2);
  EXPECT_TRUE(must(bob_.load_session(ann_id_))->current.skipped_keys.empty());
  EXPECT_EQ(opened_text(bob_, envelopes[0]), "m0");
  EXPECT_EQ(opened_text(bob_, envelopes[2]), "m2");
  EXPECT_EQ(kept_keys(bob_), 0);
}

// A key is kept for its session: the previous session keeps its own, so
// does a session replaced twice while it is kept retired, and a forgotten
// contact leaves none behind.
TEST_F(SkippedMessageKeys, GoWithTheirSession) {
  const auto old_session = send_many(3);
  EXPECT_EQ(opened_text(bob_, old_session[2]), "m2");
  const auto restart = [&] {
    must(sql::execute(ann_.connection(), "DELETE FROM sessions WHERE peer_id = ?1", bob_id_));
    introduce(ann_, bob_, /*with_opk=*/true);
    const auto envelopes = send_many(3);
    EXPECT_EQ(opened_text(bob_, envelopes[2]), "m2");
    return envelopes;
  };
  const auto second = restart();
  EXPECT_EQ(kept_keys(bob_), 4) << "two of the previous session, two of the current";
  EXPECT_EQ(opened_text(bob_, old_session[0]), "m0") << "the previous session opens its own";
  EXPECT_EQ(kept_keys(bob_), 3);

  restart();
  EXPECT_EQ(kept_keys(bob_), 5) << "the retired session keeps its key";
  EXPECT_EQ(opened_text(bob_, old_session[1]), "m1") << "and opens with it";
  EXPECT_EQ(opened_text(bob_, second[1]), "m1");
  EXPECT_EQ(kept_keys(bob_), 3);

  must(delete_contact(bob_, ann_id_));
  EXPECT_EQ(kept_keys(bob_), 0);
}

}  // namespace
}  // namespace quorvane::store
