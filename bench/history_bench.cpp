// What reading a long conversation back costs, by the conversation's length
// (1,000, 10,000 and 100,000 messages): the page's list of the newest 500
// (every one opened, with its reactions, star and attachment looked up) and
// the oldest window it reads back to, the same where many rows are replies,
// carry reactions or a star, and a local search, which opens the newest 600
// direct messages whatever it finds.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/sqlite.hpp"
#include "store/local_search.hpp"
#include "store/message_history.hpp"
#include "store/outgoing_messages.hpp"
#include "store/sql_steps.hpp"
#include "store/sqlite_store.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace quorvane;

constexpr std::string_view kPeer = "quor_0123456789abcdef01234567";
// An unlocked vault in a private temporary directory holding one contact and
// a conversation of `length` messages; removed afterwards.
// With `dressed`, one message in nine replies to the one before, one in
// seven carries two reactions (one the user's) and one in thirteen a star.
class LongConversation {
 public:
  explicit LongConversation(std::int64_t length, bool dressed = false) {
    vault_.emplace(store::ChatVault::open(dir_.path() / "vault.db").value());
    vault_->initialize_identity("Bench", std::nullopt, std::nullopt).value();
    store::sql::execute(vault_->connection(),
                        "INSERT INTO contacts (peer_id, display_name, ik_sign_pub, ik_dh_pub, created_at_ms) "
                        "VALUES (?1, 'Bob', zeroblob(32), zeroblob(32), 0)",
                        kPeer)
        .value();
    auto transaction = sqlite::Transaction::begin(vault_->connection()).value();
    for (std::int64_t i = 0; i < length; ++i) {
      store::StoredMessage message;
      message.id = "msg-" + std::to_string(i);
      message.peer_id = std::string(kPeer);
      message.direction = i % 2 == 0 ? store::MessageDirection::Outgoing : store::MessageDirection::Incoming;
      // One message in fifty mentions the searched word.
      message.text = "message number " + std::to_string(i) + (i % 50 == 0 ? " about the quarterly plan" : "");
      message.sent_at_ms = 1'700'000'000'000 + i * 1000;
      message.delivery_state = store::DeliveryState::Delivered;
      message.transport = "relay";
      if (dressed && i % 9 == 1) {
        message.reply_to_msg_id = "msg-" + std::to_string(i - 1);
      }
      store::insert_message(*vault_, message).value();
      if (dressed) {
        dress(message.id, i);
      }
    }
    transaction.commit().value();
  }

  store::ChatVault& vault() { return *vault_; }

 private:
  void dress(const std::string& id, std::int64_t i) {
    if (i % 7 == 3) {
      const std::string own = vault_->require_unlocked().value()->peer_id;
      for (const std::string& peer : {std::string(kPeer), own}) {
        store::sql::execute(vault_->connection(),
                            "INSERT INTO message_reactions (scope, message_id, peer_id, emoji, updated_at_ms) "
                            "VALUES ('dm', ?1, ?2, ?3, ?4)",
                            id, peer, peer == own ? "🎉" : "👍", i)
            .value();
      }
    }
    if (i % 13 == 5) {
      store::sql::execute(vault_->connection(),
                          "INSERT INTO starred_messages (scope, message_id, starred_at_ms) VALUES ('dm', ?1, ?2)", id, i)
          .value();
    }
  }

  bench::ScratchDir dir_;  // before the vault, so the vault closes before its directory goes
  std::optional<store::ChatVault> vault_;
};

void BM_ListNewest500(benchmark::State& state) {
  LongConversation conversation(state.range(0));
  for (auto _ : state) {
    auto messages = store::list_messages(conversation.vault(), kPeer, store::kConversationPageLimit).value();
    benchmark::DoNotOptimize(messages);
  }
  state.SetItemsProcessed(state.iterations() * store::kConversationPageLimit);
}
BENCHMARK(BM_ListNewest500)->ArgName("messages")->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_ListNewest500Dressed(benchmark::State& state) {
  LongConversation conversation(state.range(0), true);
  for (auto _ : state) {
    auto messages = store::list_messages(conversation.vault(), kPeer, store::kConversationPageLimit).value();
    benchmark::DoNotOptimize(messages);
  }
  state.SetItemsProcessed(state.iterations() * store::kConversationPageLimit);
}
BENCHMARK(BM_ListNewest500Dressed)->ArgName("messages")->Arg(10'000)->Unit(benchmark::kMillisecond);

// The window of older messages the page reads last: the one before the
// conversation's 501st message, whatever the conversation's length.
void BM_ListWindowNearFirst(benchmark::State& state) {
  LongConversation conversation(state.range(0));
  const std::string cursor = "msg-" + std::to_string(store::kConversationPageLimit);
  std::size_t rows = 0;
  for (auto _ : state) {
    auto messages =
        store::list_messages(conversation.vault(), kPeer, store::kConversationPageLimit, std::string_view(cursor))
            .value();
    rows = messages.size();
    benchmark::DoNotOptimize(messages);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetItemsProcessed(state.iterations() * store::kConversationPageLimit);
}
BENCHMARK(BM_ListWindowNearFirst)->ArgName("messages")->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_LocalSearch(benchmark::State& state) {
  LongConversation conversation(state.range(0));
  for (auto _ : state) {
    auto hits = store::search_local_vault(conversation.vault(), "Quarterly", 40).value();
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * store::kSearchRowsPerSource);
}
BENCHMARK(BM_LocalSearch)->ArgName("messages")->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
