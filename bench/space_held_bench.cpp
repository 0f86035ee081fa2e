// What workspace events that came before their commit cost the vault, in
// holds of its lock: one more early event offered beside 64 MiB already
// kept (refused for lack of room), and the release once the late commit
// lands, of 2,000 members' posts and of 501 strangers' claims: the commit
// itself and the longest of the bounded steps that follow it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "crypto/group/group_testkit.hpp"
#include "scratch_dir.hpp"
#include "store/contacts.hpp"
#include "store/incoming_envelopes.hpp"
#include "store/space/space_fanout.hpp"
#include "store/space/space_held_events.hpp"
#include "store/space/space_incoming_events.hpp"
#include "store/space/space_lifecycle.hpp"
#include "store/space/space_membership.hpp"
#include "store/space/space_messages.hpp"
#include "store/space/space_reading.hpp"

namespace {

using namespace quorvane;
using store::space::OutgoingSpaceEnvelope;

// As the application releases: this many events a hold of the lock.
constexpr std::size_t kStep = 32;

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Ann's workspace with Bob and Cem; Ann's key change is late for Bob.
class LateCommit {
 public:
  explicit LateCommit(store::space::HeldEventLimits limits = {}) {
    store::VaultOptions options;
    options.held_events = limits;
    for (auto* who : {&ann_, &bob_, &cem_}) {
      who->vault.emplace(store::ChatVault::open(dir_.path() / (who->name + ".db"), options).value());
      who->id = who->vault->initialize_identity(who->name, std::nullopt, std::nullopt).value().peer_id;
    }
    for (auto* from : {&ann_, &bob_, &cem_}) {
      for (auto* to : {&ann_, &bob_, &cem_}) {
        if (from != to) introduce(*from, *to);
      }
    }
    space_id_ = store::space::create_space(*ann_.vault, {.name = "Team", .first_channel_name = "general"})
                    .value()
                    .space_id;
    for (auto* who : {&bob_, &cem_}) {
      deliver(store::space::invite_member_to_space(*ann_.vault, space_id_, who->id, store::space::SpaceRole::Member)
                  .value()
                  .envelopes);
    }
    channel_id_ = store::space::get_space(*ann_.vault, space_id_).value()->channels[0].channel_id;
    auto rotation = store::space::rotate_space_epoch(*ann_.vault, space_id_, "late").value();
    for (auto& outgoing : rotation.envelopes) {
      if (outgoing.peer_id == bob_.id) {
        late_ = std::move(outgoing);
      } else {
        deliver({outgoing});
      }
    }
  }

  // A post of Ann (or Cem) in the new epoch, for Bob.
  crypto::WireEnvelope post_for_bob(bool from_ann, std::string_view text) {
    auto& author = from_ann ? ann_ : cem_;
    auto posted = store::space::encrypt_outgoing_space_message_with_attachment(*author.vault, space_id_, channel_id_,
                                                                               std::nullopt, text, std::nullopt, "local")
                      .value();
    for (auto& outgoing : posted.envelopes) {
      if (outgoing.peer_id == bob_.id) return std::move(outgoing.envelope);
    }
    std::abort();
  }

  // A stranger's claim of the new epoch, for Bob.
  crypto::WireEnvelope stranger_claim_for_bob(store::ChatVault& stranger, std::uint64_t epoch) {
    const auto& identity = stranger.require_unlocked().value()->identity;
    auto forged = crypto::group::testkit::forged_post(identity, space_id_, channel_id_, epoch);
    return store::space::wrap_space_event_for_peer(stranger, bob_.id, crypto::group::SpaceWireEvent{forged})
        .value()
        .envelope;
  }

  store::ChatVault& bob() { return *bob_.vault; }
  const std::string& space_id() const { return space_id_; }
  const OutgoingSpaceEnvelope& late_commit() const { return late_; }
  std::uint64_t bob_epoch() { return store::space::get_space(bob(), space_id_).value()->current_epoch; }

  // A vault that is a contact of Bob's and no member.
  store::ChatVault stranger(const std::string& name) {
    auto vault = store::ChatVault::open(dir_.path() / (name + ".db")).value();
    vault.initialize_identity(name, std::nullopt, std::nullopt).value();
    store::upsert_contact_from_bundle(vault, bob_.vault->build_public_bundle(false).value(), std::nullopt).value();
    store::upsert_contact_from_bundle(*bob_.vault, vault.build_public_bundle(false).value(), std::nullopt).value();
    return vault;
  }

 private:
  struct Who {
    std::string name;
    std::optional<store::ChatVault> vault;
    std::string id;
  };

  static void introduce(Who& from, Who& to) {
    store::upsert_contact_from_bundle(*to.vault, from.vault->build_public_bundle(false).value(), std::nullopt).value();
  }

  void deliver(const std::vector<OutgoingSpaceEnvelope>& envelopes) {
    for (const auto& outgoing : envelopes) {
      for (auto* who : {&ann_, &bob_, &cem_}) {
        if (who->id == outgoing.peer_id) store::process_incoming_envelope(*who->vault, outgoing.envelope, "relay").value();
      }
    }
  }

  bench::ScratchDir dir_;
  Who ann_{"Ann", std::nullopt, {}};
  Who bob_{"Bob", std::nullopt, {}};
  Who cem_{"Cem", std::nullopt, {}};
  std::string space_id_;
  std::string channel_id_;
  OutgoingSpaceEnvelope late_;
};

// The commit, then the release step by step, each step timed on its own.
void land_late_commit(benchmark::State& state, LateCommit& workspace) {
  const auto started = std::chrono::steady_clock::now();
  store::process_incoming_envelope(workspace.bob(), workspace.late_commit().envelope, "relay").value();
  const double commit_ms = ms_since(started);
  double longest_step_ms = 0;
  std::size_t applied = 0;
  for (bool more = true; more;) {
    const auto step_started = std::chrono::steady_clock::now();
    auto step = store::space::release_due_space_events(workspace.bob(), workspace.space_id(), kStep).value();
    longest_step_ms = std::max(longest_step_ms, ms_since(step_started));
    applied += step.messages.size();
    more = step.more_due;
  }
  state.counters["commit_ms"] = commit_ms;
  state.counters["longest_step_ms"] = longest_step_ms;
  state.counters["all_ms"] = ms_since(started);
  state.counters["posts_shown"] = static_cast<double>(applied);
}

void BM_LateCommitReleasesMembersPosts(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    LateCommit workspace;
    for (int i = 0; i < 1000; ++i) {
      for (bool from_ann : {true, false}) {
        store::process_incoming_envelope(workspace.bob(), workspace.post_for_bob(from_ann, "busy"), "relay").value();
      }
    }
    state.ResumeTiming();
    land_late_commit(state, workspace);
  }
}
BENCHMARK(BM_LateCommitReleasesMembersPosts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LateCommitJudgesStrangersClaims(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // Room for all of them, to measure what judging them costs.
    LateCommit workspace({.stranger_events = 1024,
                          .stranger_bytes = 64 * 1024 * 1024,
                          .strangers_events = 1024,
                          .strangers_bytes = 64 * 1024 * 1024});
    auto stranger = workspace.stranger("Dan");
    const std::uint64_t claimed = workspace.bob_epoch() + 1;
    for (int i = 0; i < 501; ++i) {
      store::process_incoming_envelope(workspace.bob(), workspace.stranger_claim_for_bob(stranger, claimed), "relay")
          .value();
    }
    state.ResumeTiming();
    land_late_commit(state, workspace);
  }
}
BENCHMARK(BM_LateCommitJudgesStrangersClaims)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 64 MiB kept from members (Ann and Cem, 64 KiB each event), then one more
// of Ann's, refused for lack of room.
void BM_EarlyEventBeside64MiBKept(benchmark::State& state) {
  LateCommit workspace({.member_bytes = 32 * 1024 * 1024, .space_bytes = 64 * 1024 * 1024});
  const std::uint64_t epoch = workspace.bob_epoch() + 1;
  // Large kept events straight into the hold: what they are does not matter to the room.
  const auto space = store::space::get_space(workspace.bob(), workspace.space_id()).value();
  crypto::group::GroupCiphertext large;
  large.space_id = workspace.space_id();
  large.epoch = epoch;
  large.ciphertext.assign(64 * 1024, 1);
  for (const auto& member : space->members) {
    if (member.is_self) continue;
    for (;;) {
      auto held = store::space::hold_space_event(workspace.bob(), workspace.space_id(), member.peer_id,
                                                 {.needs_epoch = epoch, .shows_epoch = epoch},
                                                 store::space::HeldKind::Message, "relay",
                                                 crypto::group::SpaceWireEvent{large})
                      .value();
      if (held != store::space::Held::Kept) break;
    }
  }
  state.counters["kept_events"] =
      static_cast<double>(store::space::count_held_space_events(workspace.bob(), workspace.space_id()).value());
  for (auto _ : state) {
    state.PauseTiming();
    auto post = workspace.post_for_bob(true, "one more");
    state.ResumeTiming();
    auto outcome = store::process_incoming_envelope(workspace.bob(), post, "relay");
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_EarlyEventBeside64MiBKept)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
