// A member back from a week away catching up on a busy workspace: Ann
// posted 3,000 times while Bob's program was away, more than her share of
// his queue at the in-app relay, so most of her copies wait in her program
// for room there. The time from Bob's program starting its roads until the
// last of the 3,000 is stored.
//
//   build/default/bench/app_space_catch_up_bench

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/embedded_relay.hpp"
#include "bench_program.hpp"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kPosts = 3'000;

// Bob's page: how many workspace posts were stored.
class PostCount final : public app::EventEmitter {
 public:
  void emit(std::string_view name, std::string) noexcept override {
    if (name == app::event::kSpaceMessage) ++count_;
  }
  int count() const { return count_.load(); }

 private:
  std::atomic<int> count_{0};
};

using Program = bench::BenchProgram;

void BM_CatchUpOnWaitingPosts(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto posts = std::make_shared<PostCount>();
    Program ann("ann", std::make_shared<PostCount>());
    Program bob("bob", posts);
    auto urls = app::start_embedded_relay_server(ann.state(), ann.app().executor(), 0, std::nullopt,
                                                 app::EmbeddedRelaySettings{.bind_host = "127.0.0.1"});
    if (!urls) throw std::runtime_error(urls.error());
    for (Program* who : {&ann, &bob}) who->use_relay(urls->loopback_url);
    ann.knows(bob);
    bob.knows(ann);
    ann.sync();
    bob.sync();
    const Json created = ann.ok(
        "create_space", {{"name", "Team"}, {"transportPolicy", "custom_server"}, {"relayUrl", urls->loopback_url}});
    const std::string space = created["space_id"];
    const std::string channel = created["channels"][0]["channel_id"];
    ann.ok("invite_space_member", {{"spaceId", space}, {"peerId", bob.id()}});
    const auto joined_by = Clock::now() + 60s;
    while (bob.ok("list_spaces", Json::object()).empty() && Clock::now() < joined_by) std::this_thread::sleep_for(5ms);

    bob.state().stop_client_transports();
    for (int n = 0; n < kPosts; ++n) {
      ann.ok("send_space_message", {{"spaceId", space}, {"channelId", channel}, {"text", "post " + std::to_string(n)}});
    }
    state.ResumeTiming();

    const auto started = Clock::now();
    bob.sync();
    const auto given_up = started + 600s;
    while (posts->count() < kPosts && Clock::now() < given_up) std::this_thread::sleep_for(5ms);
    const auto took = Clock::now() - started;
    state.PauseTiming();
    state.counters["stored"] = posts->count();
    state.counters["catch_up_ms"] = std::chrono::duration<double, std::milli>(took).count();
    if (posts->count() < kPosts) state.SkipWithError("not every post arrived");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CatchUpOnWaitingPosts)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
