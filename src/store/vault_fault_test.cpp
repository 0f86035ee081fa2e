// The vault on a disk that fails while messages arrive: whatever call
// fails, and whether it keeps failing, the vault stays whole and every
// message answered as stored is in it, also after the vault is opened again.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/sqlite_fault_testkit.hpp"
#include "store/contacts.hpp"
#include "store/incoming_envelopes.hpp"
#include "store/outgoing_messages.hpp"
#include "store/test_conversation.hpp"
#include "store/test_vault.hpp"

namespace quorvane::store {
namespace {

namespace fs = std::filesystem;
using sqlite::testing::FailingFileLayer;
using sqlite::testing::integrity_of;
using sqlite::testing::Ledger;
using testing::must;
using testing::TempDir;

constexpr std::int64_t kStartMs = 1'700'000'000'000;

// Ann's messages to Bob and Bob's vault, closed, as it was before they came.
struct ArrivingMessages {
  fs::path bob_vault;
  std::vector<crypto::WireEnvelope> envelopes;
};

ArrivingMessages prepare(const TempDir& dir, const VaultOptions& options) {
  ChatVault ann = testing::open_vault(dir / "ann.db", options);
  ChatVault bob = testing::open_vault(dir / "bob.db", options);
  (void)must(ann.initialize_identity("Ann", std::nullopt, std::nullopt));
  const std::string bob_id = must(bob.initialize_identity("Bob", std::nullopt, std::nullopt)).peer_id;
  for (auto [who, whom] : {std::pair{&ann, &bob}, std::pair{&bob, &ann}}) {
    const crypto::PreKeyBundle bundle = must(whom->build_public_bundle(true));
    must(upsert_contact_from_bundle(*who, bundle, std::nullopt));
  }
  ArrivingMessages arriving{.bob_vault = bob.path(), .envelopes = {}};
  for (int i = 0; i < 12; ++i) {
    // Every third message is long enough that its transaction outgrows the
    // page cache and writes log frames before its commit.
    const std::string text = "message " + std::to_string(i) + std::string(i % 3 == 1 ? 40'000 : 20, '.');
    arriving.envelopes.push_back(
        must(encrypt_outgoing_dm_rich(ann, bob_id, text, std::nullopt, std::nullopt, "relay")).envelope.value());
  }
  return arriving;
}

// Whether the message of `envelope_id` is in the vault: both its processed
// record and its row, neither, or (none) only one of them.
std::optional<bool> message_presence(ChatVault& vault, const std::string& envelope_id) {
  auto found = vault.connection().prepare(
      "SELECT (SELECT count(*) FROM processed_envelopes WHERE envelope_id = ?1), "
      "(SELECT count(*) FROM messages WHERE id = ?1)");
  if (!found || !found->bind(1, envelope_id) || found->step() != sqlite::StepResult::Row) {
    ADD_FAILURE() << "the vault cannot be read";
    return std::nullopt;
  }
  const std::int64_t processed = found->column_int64(0).value_or(-1);
  const std::int64_t stored = found->column_int64(1).value_or(-1);
  if (processed != stored) {
    return std::nullopt;
  }
  return processed == 1;
}

void check(ChatVault& vault, const Ledger& ledger) {
  EXPECT_EQ(integrity_of(vault.connection()), "ok");
  ledger.check([&](const std::string& envelope_id) { return message_presence(vault, envelope_id); });
}

TEST(VaultOnAFailingDisk, EveryFaultLeavesAWholeVaultWithEveryMessageAnsweredAsStored) {
  const TempDir dir;
  FailingFileLayer layer;
  ManualClock clock(kStartMs);
  VaultOptions options = testing::cheap_options();
  options.clock = &clock;
  const ArrivingMessages arriving = prepare(dir, options);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const fs::path path = dir / "arriving" / "bob.db";

  sqlite::testing::run_under_faults(layer, [&] {
    fs::remove_all(path.parent_path());
    fs::create_directories(path.parent_path());
    for (const char* suffix : {"", "-wal"}) {
      fs::path from = arriving.bob_vault;
      fs::path to = path;
      if (fs::exists(from += suffix)) fs::copy_file(from, to += suffix);
    }
    Ledger ledger;
    int commits = 0;
    {
      auto bob = ChatVault::open(path, options);
      if (bob && bob->unlock(std::nullopt)) {
        // A small page cache: the long messages outgrow it.
        (void)bob->connection().exec("PRAGMA cache_size = 8");
        for (std::size_t i = 0; i < arriving.envelopes.size(); ++i) {
          const crypto::WireEnvelope& envelope = arriving.envelopes[i];
          if (process_incoming_envelope(*bob, envelope, "relay")) {
            ledger.kept(envelope.id);
          } else {
            ledger.together(envelope.id, ++commits);  // whole or not at all
          }
          if (i == arriving.envelopes.size() / 2) {
            (void)bob->connection().exec("PRAGMA wal_checkpoint(TRUNCATE)");
          }
        }
      }
      layer.clear();
      if (bob) {
        SCOPED_TRACE("the open vault");
        check(*bob, ledger);
      }
    }
    auto reopened = ChatVault::open(path, options);
    ASSERT_TRUE(reopened) << reopened.error();
    SCOPED_TRACE("the vault opened again");
    check(*reopened, ledger);
  });
}

}  // namespace
}  // namespace quorvane::store
