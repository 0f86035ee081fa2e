// The beacon receiver under a flood of freshly minted identities, as any
// host on the network can send: beacons handled per second and what the
// discovery table holds afterwards; beside it the honest case of one peer
// beaconing on, and what a send and the status read from a full table.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "crypto/identity.hpp"
#include "net/lan_discovery.hpp"
#include "net/lan_peer_table.hpp"
#include "net/request_signing.hpp"

namespace {

using quorvane::ManualClock;
using quorvane::crypto::IdentityKeyPair;
using quorvane::net::LanPeerInfo;
using quorvane::net::LanPeerTable;

constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::string_view kOwnPeerId = "quor_000000000000000000000000";

// One datagram per freshly minted identity, all dated now.
const std::vector<std::string>& flood_datagrams() {
  static const std::vector<std::string> datagrams = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 4096; ++i) {
      out.push_back(quorvane::json::to_compact(
          quorvane::net::build_signed_lan_beacon(IdentityKeyPair::generate(), "flood", 4000, kNow)));
    }
    return out;
  }();
  return datagrams;
}

// Bytes the table's listed entries hold in their records and texts.
std::size_t held_bytes(LanPeerTable& table) {
  std::size_t bytes = 0;
  for (const LanPeerInfo& peer : table.discovered_peers()) {
    bytes += sizeof(LanPeerInfo) + peer.peer_id.size() + peer.display_name.size() + peer.endpoint_url.size();
  }
  return bytes;
}

void report_table(benchmark::State& state, LanPeerTable& table) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["entries"] = static_cast<double>(table.size());
  state.counters["held_bytes"] = static_cast<double>(held_bytes(table));
}

void BM_FloodOfFreshIdentities(benchmark::State& state) {
  const auto& datagrams = flood_datagrams();
  ManualClock clock(kNow);
  LanPeerTable table(clock);
  std::size_t next = 0;
  for (auto _ : state) {
    bool taken = quorvane::net::take_beacon_datagram(datagrams[next], "10.0.0.66", kOwnPeerId, table);
    benchmark::DoNotOptimize(taken);
    next = (next + 1) % datagrams.size();
  }
  report_table(state, table);
}
BENCHMARK(BM_FloodOfFreshIdentities);

void BM_OnePeerBeaconingOn(benchmark::State& state) {
  const auto identity = IdentityKeyPair::generate();
  std::vector<std::string> datagrams;
  for (std::int64_t i = 0; i < 4096; ++i) {
    datagrams.push_back(quorvane::json::to_compact(
        quorvane::net::build_signed_lan_beacon(identity, "Bob", 4000, kNow + i)));
  }
  ManualClock clock(kNow);
  std::size_t next = 0;
  auto table = std::make_unique<LanPeerTable>(clock);
  for (auto _ : state) {
    if (next == datagrams.size()) {  // each beacon is taken once; start again on a new table
      state.PauseTiming();
      table = std::make_unique<LanPeerTable>(clock);
      next = 0;
      state.ResumeTiming();
    }
    bool taken = quorvane::net::take_beacon_datagram(datagrams[next++], "192.168.1.20", kOwnPeerId, *table);
    benchmark::DoNotOptimize(taken);
  }
  report_table(state, *table);
}
BENCHMARK(BM_OnePeerBeaconingOn);

// A full table, as the flood leaves it: one send's lookup, one status read.
void BM_ReadsOfAFullTable(benchmark::State& state) {
  ManualClock clock(kNow);
  LanPeerTable table(clock);
  for (const auto& datagram : flood_datagrams()) {
    quorvane::net::take_beacon_datagram(datagram, "10.0.0.66", kOwnPeerId, table);
  }
  const bool status = state.range(0) == 1;
  for (auto _ : state) {
    if (status) {
      auto listed = table.discovered_peers(64);
      benchmark::DoNotOptimize(listed);
    } else {
      auto found = table.find("quor_0123456789abcdef01234567");
      benchmark::DoNotOptimize(found);
    }
  }
  report_table(state, table);
}
BENCHMARK(BM_ReadsOfAFullTable)->ArgName("status")->Arg(0)->Arg(1);

}  // namespace
