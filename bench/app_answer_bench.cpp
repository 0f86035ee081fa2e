// What a page call costs from its arguments' text to its answer's text, run
// through the program's dispatcher as the page runs it: the conversation
// view's page of the newest 500 of 5,000 messages (one in nine a reply, one
// in seven with two reactions, one in twenty an image with its preview) and
// the contact list of 25 contacts.
//
//   taskset -c 6,7 build/default/bench/app_answer_bench

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/running_application.hpp"
#include "common/sqlite.hpp"
#include "store/attachments.hpp"
#include "store/message_history.hpp"
#include "store/outgoing_messages.hpp"
#include "store/sql_steps.hpp"
#include "loopback_settings.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace quorvane;

constexpr int kConversationLength = 5'000;
constexpr int kContacts = 25;
constexpr std::size_t kImageBytes = 24 * 1024;

std::string contact_id(int i) {
  const std::string digits = std::to_string(i);
  return "quor_" + std::string(24 - digits.size(), '0') + digits;
}

// A page that takes no notice of events.
class NoPage final : public app::EventEmitter {
 public:
  void emit(std::string_view, std::string) noexcept override {}
};

// A program with an unlocked profile holding the contacts and one long
// conversation with the first of them; removed afterwards.
class BigProfile {
 public:
  BigProfile() {
    app::ApplicationSettings settings = bench::loopback_settings();
    app_ = std::move(*app::RunningApplication::create(app::ApplicationOptions{.profile = "bench", .base_dir = dir_.path()},
                                                      std::make_shared<NoPage>(), std::move(settings)));
    auto vault = app_->state().vault->lock();
    store::ChatVault& chat = **vault;
    own_ = chat.initialize_identity("Bench", std::nullopt, std::nullopt)->peer_id;
    for (int i = 0; i < kContacts; ++i) {
      store::sql::execute(chat.connection(),
                          "INSERT INTO contacts (peer_id, display_name, ik_sign_pub, ik_dh_pub, created_at_ms) "
                          "VALUES (?1, ?2, zeroblob(32), zeroblob(32), 0)",
                          contact_id(i), "Contact \"" + std::to_string(i) + "\" ✓")
          .value();
    }
    auto transaction = sqlite::Transaction::begin(chat.connection()).value();
    for (int i = 0; i < kConversationLength; ++i) {
      add_message(chat, i);
    }
    transaction.commit().value();
  }

  // The answer's text; the benchmark stops on a failure.
  std::string call(std::string_view name, std::string args) {
    std::string text;
    bool ok = false;
    app::Responder responder([&](app::CommandAnswer answer) {
      ok = answer.has_value();
      text = ok ? std::move(*answer) : std::move(answer.error());
    });
    if (!app_->dispatch(name, app::CommandPayload{std::move(args)}, responder) || !ok) {
      std::abort();
    }
    return text;
  }

  static std::string conversation_args() { return R"({"peerId":")" + contact_id(0) + R"("})"; }

 private:
  void add_message(store::ChatVault& chat, int i) {
    store::StoredMessage message;
    message.id = "msg-" + std::to_string(i);
    message.peer_id = contact_id(0);
    message.direction = i % 2 == 0 ? store::MessageDirection::Outgoing : store::MessageDirection::Incoming;
    message.text = "message **" + std::to_string(i) + "** with `markup`, a \"quote\" and a line\nbreak 😀";
    message.sent_at_ms = 1'700'000'000'000 + std::int64_t{i} * 1000;
    message.delivery_state = store::DeliveryState::Delivered;
    message.transport = "relay";
    message.proof.protocol = "double-ratchet";
    message.proof.ciphertext_bytes = 180;
    message.proof.ciphertext_sha256 = std::string(64, 'a');
    message.proof.wire_preview_b64 = std::string(64, 'Q');
    if (i % 9 == 1) {
      message.reply_to_msg_id = "msg-" + std::to_string(i - 1);
      message.reply_preview = "the message before";
    }
    if (i % 20 == 7) {
      const std::string id = "att-" + std::to_string(i);
      const std::vector<std::uint8_t> image(kImageBytes, static_cast<std::uint8_t>(i));
      message.attachment = store::save_raw_encrypted_attachment(chat, id, "photo.png", "image/png", image).value();
    }
    store::insert_message(chat, message).value();
    if (i % 7 == 3) {
      for (const std::string& peer : {contact_id(0), own_}) {
        store::sql::execute(chat.connection(),
                            "INSERT INTO message_reactions (scope, message_id, peer_id, emoji, updated_at_ms) "
                            "VALUES ('dm', ?1, ?2, ?3, ?4)",
                            message.id, peer, peer == own_ ? "🎉" : "👍", i)
            .value();
      }
    }
  }

  bench::ScratchDir dir_;  // before the program, so the program ends before its directory goes
  std::unique_ptr<app::RunningApplication> app_;
  std::string own_;
};

void BM_ListMessagesAnswer(benchmark::State& state) {
  BigProfile big;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string answer = big.call("list_messages", BigProfile::conversation_args());
    bytes = answer.size();
    benchmark::DoNotOptimize(answer.data());
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * store::kConversationPageLimit);
}
BENCHMARK(BM_ListMessagesAnswer)->Unit(benchmark::kMillisecond);

void BM_ListContactsAnswer(benchmark::State& state) {
  BigProfile big;
  for (auto _ : state) {
    const std::string answer = big.call("list_contacts", "{}");
    benchmark::DoNotOptimize(answer.data());
  }
  state.SetItemsProcessed(state.iterations() * kContacts);
}
BENCHMARK(BM_ListContactsAnswer)->Unit(benchmark::kMillisecond);

}  // namespace
