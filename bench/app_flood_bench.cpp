// What a contact who floods changes costs everyone else, side by side with
// a quiet contact who sends as many plain messages. Mallory's envelopes wait
// in Bob's incoming queue and his program's own loop takes them in: edits
// that each change the text, or deletions of a message deleted already.
//
//   BM_MessageBehindTheFlood: one message of Carol's waits behind 250 of
//   Mallory's; the time until it is stored.
//   BM_OwnSendsDuringTheFlood: Bob sends 50 messages while his loop takes
//   in 2,000 of Mallory's; how long each send holds him.
//
//   build/default/bench/app_flood_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "app/app_state.hpp"
#include "app/incoming_loops.hpp"
#include "common/json/codec.hpp"
#include "store/contacts.hpp"
#include "store/incoming_envelopes.hpp"
#include "store/message_changes.hpp"
#include "store/outgoing_messages.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;
namespace kind = crypto::message_kind;

// The mode travels as the benchmark's integer argument: Arg(kEdits) registers a run,
// state.range(0) hands 1 back, and both label_of and Scene::flood compare it with these names. Any
// value they don't know counts as quiet.
enum Flood : std::int64_t { kQuiet, kEdits, kRedeletions };

const char* label_of(std::int64_t flood) {
  switch (flood) {
    case kEdits:
      return "edits";
    case kRedeletions:
      return "re-deletions";
    default:
      return "quiet: plain messages";
  }
}

// Bob's page: when Carol's message was announced.
class CarolsArrival final : public app::EventEmitter {
 public:
  explicit CarolsArrival(std::string carol) : carol_(std::move(carol)) {}
  // The message event is also raised for Mallory's plain messages in the quiet mode, so the
  // sender's id decides. Parsing and comparing come before the lock; carol_ needs none because it
  // is not changed after construction. A payload that does not parse is ignored.
  void emit(std::string_view name, std::string payload) noexcept override {
    if (name != app::event::kMessage) return;
    auto message = json::from_text<store::StoredMessage>(payload);
    if (!message || message->peer_id != carol_) return;
    const std::lock_guard lock(mutex_);
    at_ = Clock::now();
  }
  // Empty until Carol's message has been announced. The copy is made under the lock, since emit
  // may run on another thread.
  std::optional<Clock::time_point> at() {
    const std::lock_guard lock(mutex_);
    return at_;
  }

 private:
  std::string carol_;
  std::mutex mutex_;
  std::optional<Clock::time_point> at_;
};

store::ChatVault sender_vault(const std::filesystem::path& path, const char* name) {
  auto vault = store::ChatVault::open(path).value();
  (void)vault.initialize_identity(name, std::nullopt, std::nullopt).value();
  return vault;
}

// Works in one direction only: `who` stores the public bundle of `whom`, and `whom` learns nothing
// of `who`.
void knows(store::ChatVault& who, store::ChatVault& whom) {
  (void)store::upsert_contact_from_bundle(who, whom.build_public_bundle(false).value(), std::nullopt).value();
}

// Bob, Mallory who floods and Carol who writes once.
class Scene {
  // Defined before their first use: the return type is deduced.
  template <class Work>
  auto bob_vault(Work work) {
    // The lock is held until `work` has returned, so each use of Bob's vault here is one undivided
    // step and waits while someone else holds the vault. The result comes back by value, so
    // nothing handed out depends on the lock. `work` has to return a result that has a value() to
    // unwrap.
    auto vault = bob_->vault->lock();
    return work(**vault).value();
  }
  // Goes straight into the vault without the loop, so what it stores is in place before a
  // measurement starts.
  void take_in(const crypto::WireEnvelope& envelope) {
    bob_vault([&](store::ChatVault& v) { return store::process_incoming_envelope(v, envelope, "relay"); });
  }

 public:
  // The order matters: Bob needs an identity before bundles can be exchanged, and both sides need
  // each other's bundle before Mallory can write to him.
  Scene() {
    bob_ = std::move(*app::AppState::create(app::AppStateOptions{.profile = "bob", .base_dir = dir_.path() / "bob"}));
    bob_id_ = bob_vault([](store::ChatVault& v) { return v.initialize_identity("Bob", std::nullopt, std::nullopt); })
                  .peer_id;
    for (store::ChatVault* sender : {&mallory_, &carol_}) {
      bob_vault([&](store::ChatVault& v) {
        knows(v, *sender);
        // A placeholder: knows returns nothing, while bob_vault unwraps a result.
        return store::StoreResult<int>(0);
      });
      auto bundle = bob_vault([](store::ChatVault& v) { return v.build_public_bundle(false); });
      (void)store::upsert_contact_from_bundle(*sender, bundle, std::nullopt).value();
    }
    carol_id_ = carol_.require_unlocked().value()->peer_id;
    auto first = store::encrypt_outgoing_dm_rich(mallory_, bob_id_, "the first draft", std::nullopt, std::nullopt,
                                                 "local")
                     .value();
    // The message that every edit and deletion of the flood names. It is taken in at once, so Bob
    // already holds it when the flood reaches him.
    target_ = first.message.id;
    take_in(first.envelope.value());
  }

  // Mallory's flood of `count`, as the mode makes it.
  std::vector<crypto::WireEnvelope> flood(std::int64_t mode, int count) {
    // The one deletion that takes effect happens here, during the setup, so each deletion queued
    // afterwards names a message already deleted.
    if (mode == kRedeletions) {
      take_in(store::delete_dm_message(mallory_, bob_id_, target_).value());
    }
    std::vector<crypto::WireEnvelope> envelopes;
    for (int i = 0; i < count; ++i) {
      const std::string text = "text " + std::to_string(i);
      // The number in the text makes each edit a real change: "the first draft" becomes "text 0",
      // then "text 1", and so on up to "text 249" for a count of 250.
      if (mode == kEdits) {
        envelopes.push_back(store::encrypt_dm_control_kind(mallory_, bob_id_, kind::EditMessage{target_, text}).value());
      } else if (mode == kRedeletions) {
        envelopes.push_back(store::encrypt_dm_control_kind(mallory_, bob_id_, kind::DeleteMessage{target_}).value());
      } else {
        envelopes.push_back(
            store::encrypt_outgoing_dm_rich(mallory_, bob_id_, text, std::nullopt, std::nullopt, "local")->envelope.value());
      }
    }
    return envelopes;
  }

  crypto::WireEnvelope from_carol(const std::string& text) {
    return store::encrypt_outgoing_dm_rich(carol_, bob_id_, text, std::nullopt, std::nullopt, "local")->envelope.value();
  }

  // Bob's loop of a relay connection takes in `envelopes`, all waiting when
  // it starts, on a thread of its own; `wait` joins it.
  std::thread run_loop(const std::vector<crypto::WireEnvelope>& envelopes, std::shared_ptr<app::EventEmitter> page) {
    // events_tx stays a local and goes when this method returns, leaving the queue with its
    // envelopes and no sender. The loop can thus run dry and end, which the callers' join depends
    // on.
    auto [events_tx, events_rx] = make_unbounded_queue<net::RelayConnectionEvent>();
    auto [outbound_tx, outbound_rx] = make_unbounded_queue<net::RelayWsOutbound>();
    for (const auto& envelope : envelopes) {
      (void)events_tx.send(net::RelayConnectionEvent{net::RelayConnectionEvent::IncomingEnvelope{envelope}});
    }
    // The thread uses bob_ through `this`, so it must be joined before the Scene goes. `keep`
    // holds the receiving end of the outbound queue for as long as the loop runs; the answers put
    // there are not read.
    return std::thread([this, page = std::move(page), events_rx = std::move(events_rx),
                        outbound_tx = std::move(outbound_tx), keep = std::move(outbound_rx)]() mutable {
      boost::asio::io_context io;
      app::spawn_space_server_loop(io.get_executor(),
                                   app::SpaceServerLoop{.common = app::LoopCommon::of(*bob_, app::PageEvents(page)),
                                                        .main_road = app::MainRelayRoad::of(*bob_, app::PageEvents(page)),
                                                        .answers = net::EnvelopeAnswers(std::move(outbound_tx)),
                                                        .events_rx = std::move(events_rx),
                                                        .connected = std::make_shared<std::atomic<bool>>(false),
                                                        .url = {},
                                                        .handovers = nullptr,
                                                        .space_resends = nullptr});
      // The loop's work runs inside this call, on this thread, and the call returns once the
      // context has no work left.
      io.run();
    });
  }

  // A message of Bob's to Carol, encrypted and recorded as his send command does.
  void bob_sends(const std::string& text) {
    bob_vault([&](store::ChatVault& v) {
      return store::encrypt_outgoing_dm_rich(v, carol_id_, text, std::nullopt, std::nullopt, "local");
    });
  }

  const std::string& carol_id() const { return carol_id_; }

 private:
  // Declared first, so the directory exists before the two vaults below are opened in it and is
  // removed only after they and Bob's program are gone.
  bench::ScratchDir dir_;
  store::ChatVault mallory_ = sender_vault(dir_.path() / "mallory.db", "Mallory");
  store::ChatVault carol_ = sender_vault(dir_.path() / "carol.db", "Carol");
  std::unique_ptr<app::AppState> bob_;
  std::string bob_id_;
  std::string carol_id_;
  std::string target_;
};

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

void BM_MessageBehindTheFlood(benchmark::State& state) {
  constexpr int kFlood = 250;
  double delay_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Scene scene;
    std::vector<crypto::WireEnvelope> waiting = scene.flood(state.range(0), kFlood);
    // Carol's envelope goes in last, as number 251, behind the whole flood.
    waiting.push_back(scene.from_carol("hello Bob"));
    auto page = std::make_shared<CarolsArrival>(scene.carol_id());
    state.ResumeTiming();
    const auto start = Clock::now();
    scene.run_loop(waiting, page).join();
    state.PauseTiming();
    // A run in which her message was not announced adds -1, so an average of -1 means that no run
    // showed it.
    delay_ms += page->at() ? ms_between(start, *page->at()) : -1;
    state.ResumeTiming();
  }
  state.counters["carols_message_ms"] = delay_ms / static_cast<double>(state.iterations());
  state.SetLabel(label_of(state.range(0)));
}
// Real time is used because the loop works on a thread of its own, whose CPU time the benchmark's
// main thread would not show.
BENCHMARK(BM_MessageBehindTheFlood)
    ->Arg(kQuiet)
    ->Arg(kEdits)
    ->Arg(kRedeletions)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_OwnSendsDuringTheFlood(benchmark::State& state) {
  constexpr int kFlood = 2'000;
  constexpr int kSends = 50;
  std::vector<double> sends_ms;
  for (auto _ : state) {
    state.PauseTiming();
    Scene scene;
    std::vector<crypto::WireEnvelope> flood = scene.flood(state.range(0), kFlood);
    state.ResumeTiming();
    std::thread loop = scene.run_loop(flood, std::make_shared<CarolsArrival>(scene.carol_id()));
    for (int i = 0; i < kSends; ++i) {
      // The clock starts before bob_sends asks for the vault, so waiting for the lock counts as
      // part of the send.
      const auto start = Clock::now();
      scene.bob_sends("to Carol " + std::to_string(i));
      sends_ms.push_back(ms_between(start, Clock::now()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a person's pace, not a loop's
    }
    loop.join();
  }
  std::sort(sends_ms.begin(), sends_ms.end());
  // Takes the sorted value at the rounded-down position. Two iterations of 50 sends give 100
  // values, so 0.5 picks index 49 (from 49.5) and 0.99 picks index 98 (from 98.01), the second
  // slowest send.
  const auto at = [&](double q) { return sends_ms[static_cast<std::size_t>(q * static_cast<double>(sends_ms.size() - 1))]; };
  state.counters["send_p50_ms"] = at(0.5);
  state.counters["send_p99_ms"] = at(0.99);
  state.SetLabel(label_of(state.range(0)));
}
BENCHMARK(BM_OwnSendsDuringTheFlood)
    ->Arg(kQuiet)
    ->Arg(kEdits)
    ->Arg(kRedeletions)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
