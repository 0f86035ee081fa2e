// Posting a 4 MiB file to a workspace of 100 members: the post itself, then
// each member's envelopes (the message and the file's chunks) built and
// handed over one member at a time. Counters: the most envelope bytes held
// at once, and how far the process's peak resident memory rose; kept until
// confirmed, also the vault file's size after the posts.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/pairwise_testkit.hpp"
#include "store/contacts.hpp"
#include "store/space/space_fanout.hpp"
#include "store/space/space_lifecycle.hpp"
#include "store/space/space_messages.hpp"
#include "store/space/space_outbox.hpp"
#include "store/space/space_reading.hpp"
#include "store/sqlite_store.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace quorvane;

constexpr std::size_t kFileBytes = 4 * 1024 * 1024;

double peak_resident_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

std::size_t bytes_of(const std::vector<store::space::OutgoingSpaceEnvelope>& envelopes) {
  std::size_t total = 0;
  for (const auto& outgoing : envelopes) {
    total += outgoing.envelope.payload_b64.size();
  }
  return total;
}

// A vault whose workspace "Team" has `members` members besides the owner,
// and the 4 MiB file each iteration posts under a fresh id.
struct WorkspaceOfMembers {
  explicit WorkspaceOfMembers(std::size_t members)
      : vault(store::ChatVault::open(dir.path() / "vault.db").value()), file(kFileBytes, 0x5a) {
    vault.initialize_identity("Owner", std::nullopt, std::nullopt).value();
    auto space = store::space::create_space(vault, store::space::NewSpace{.name = "Team", .first_channel_name = "general"})
                     .value();
    space_id = space.space_id;
    channel_id = space.channels.front().channel_id;
    for (std::size_t i = 0; i < members; ++i) {
      const crypto::testing::Party party;
      store::upsert_contact_from_bundle(vault, party.bundle(), std::nullopt).value();
      store::space::upsert_space_member_row(
          vault, space_id,
          crypto::group::SpaceMemberRecord{.peer_id = party.peer_id(),
                                           .display_name = "member",
                                           .ik_sign_pub = party.identity.ik_sign_pub(),
                                           .ik_dh_pub = party.identity.ik_dh_pub(),
                                           .role = crypto::group::SpaceRole::Member,
                                           .joined_epoch = 1,
                                           .joined_at_ms = 0})
          .value();
    }
  }

  store::StoreResult<store::space::OutgoingSpaceMessage> post_file() {
    store::RawAttachmentInput attachment{.attachment_id = "att_" + std::to_string(1'000'000'000'000'000 + ++posted),
                                         .filename = "big.bin",
                                         .mime_type = "application/octet-stream",
                                         .bytes = SecretVector(file.begin(), file.end())};
    return store::space::encrypt_outgoing_space_with_raw_attachment(vault, space_id, channel_id, std::nullopt, "file",
                                                                    std::move(attachment), "local");
  }

  bench::ScratchDir dir;
  store::ChatVault vault;
  std::string space_id;
  std::string channel_id;
  std::vector<std::uint8_t> file;
  std::uint64_t posted = 0;
};

void BM_SpaceFilePostMemberByMember(benchmark::State& state) {
  WorkspaceOfMembers workspace(static_cast<std::size_t>(state.range(0)));
  const double resident_before = peak_resident_mib();
  std::size_t most_held = 0;
  for (auto _ : state) {
    auto post = workspace.post_file().value();
    for (auto& message : post.envelopes) {
      auto batch = store::space::wrap_space_events_for_peer(workspace.vault, message.peer_id, post.file_chunks).value();
      batch.push_back(std::move(message));
      most_held = std::max(most_held, bytes_of(batch));
      benchmark::DoNotOptimize(batch);  // handed over here, then dropped
    }
  }
  state.counters["held_MiB"] = static_cast<double>(most_held) / (1024.0 * 1024.0);
  state.counters["peak_rss_rise_MiB"] = peak_resident_mib() - resident_before;
}
BENCHMARK(BM_SpaceFilePostMemberByMember)->Arg(100)->Iterations(2)->Unit(benchmark::kMillisecond);

// The same post kept until confirmed, as the program sends it: each member's
// message copy is kept with the post, the file's chunks are sealed and kept
// at that member's turn, and each copy is settled as a relay's answer settles
// it before the next member's turn.
void BM_SpaceFilePostKeptUntilConfirmed(benchmark::State& state) {
  WorkspaceOfMembers workspace(static_cast<std::size_t>(state.range(0)));
  store::ChatVault& vault = workspace.vault;
  const double resident_before = peak_resident_mib();
  for (auto _ : state) {
    auto post = store::space::seal_and_keep(
                    vault, workspace.space_id, [&] { return workspace.post_file(); },
                    [](const store::space::OutgoingSpaceMessage& made) {
                      return store::space::SealedForMembers{.envelopes = made.envelopes,
                                                            .post_id = made.message.id,
                                                            .file_attachment_id = made.message.attachment->attachment_id};
                    })
                    .value();
    for (const auto& message : post.envelopes) {
      auto chunks =
          store::space::seal_waiting_file(vault, post.message.id, message.peer_id, post.file_chunks).value();
      store::space::settle_space_copy(vault, message.envelope.id, store::space::SpaceRoad::Relay).value();
      for (const auto& chunk : chunks) {
        store::space::settle_space_copy(vault, chunk.envelope.id, store::space::SpaceRoad::Relay).value();
      }
    }
  }
  state.counters["peak_rss_rise_MiB"] = peak_resident_mib() - resident_before;
  state.counters["vault_MiB"] =
      static_cast<double>(std::filesystem::file_size(workspace.dir.path() / "vault.db")) / (1024.0 * 1024.0);
}
BENCHMARK(BM_SpaceFilePostKeptUntilConfirmed)->Arg(100)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
