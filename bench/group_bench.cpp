// Costs of the workspace group protocol: a channel message sealed and opened,
// an epoch's key schedule for small and large workspaces, and a signed commit.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/base64.hpp"
#include "crypto/group/epoch_state.hpp"
#include "crypto/group/group_message.hpp"
#include "crypto/group/signed_commit.hpp"
#include "crypto/identity.hpp"

namespace {

using namespace quorvane::crypto;
using namespace quorvane::crypto::group;

// Records come out in the order of the identities, so members_of(people)[1] describes people[1];
// BM_CommitSignAndVerify relies on that. Each member gets the same display name and role, and only
// the id and keys differ.
std::vector<SpaceMemberRecord> members_of(const std::vector<IdentityKeyPair>& identities) {
  std::vector<SpaceMemberRecord> members;
  for (const auto& identity : identities) {
    members.push_back(SpaceMemberRecord{identity.peer_id(), "member", identity.ik_sign_pub(), identity.ik_dh_pub(),
                                        SpaceRole::Member, 1, 0});
  }
  return members;
}

// Callers run this before their timed loop, so key generation stays out of the results.
std::vector<IdentityKeyPair> identities(std::size_t count) {
  std::vector<IdentityKeyPair> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(IdentityKeyPair::generate());
  return out;
}

// The sender seals the next message and one receiver opens it, in order.
void BM_GroupMessageRoundTrip(benchmark::State& state) {
  const auto people = identities(3);
  const auto members = members_of(people);
  const Key32 secret;
  auto sender = *GroupEpochState::from_epoch_secret("spc_0000000000000001", 1, secret, members);
  // The receiver is taken from the sender's state before the first message, so both start at the
  // same point. The loop then opens each message right after sealing it, which keeps the two in
  // step.
  auto receiver = sender;
  const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto sealed = encrypt_message_full(sender, people[0], "ch_000000000001", std::nullopt, "msg", text, std::nullopt,
                                       std::nullopt, 1);
    // The key must be that of people[0], who sealed the message, for the signature to match.
    auto opened = decrypt_message(receiver, *sealed, people[0].ik_sign_pub());
    benchmark::DoNotOptimize(opened);
  }
  // Throughput counts the text once per round trip, though it is both sealed and opened: 10
  // iterations at 64 bytes report 640.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_GroupMessageRoundTrip)->Arg(64)->Arg(4 * 1024);

// One channel message of 64 bytes the whole way: the sender seals and signs,
// a receiver checks the signature and opens it. Items are messages.
void BM_GroupMessage64(benchmark::State& state) {
  const auto people = identities(3);
  const auto members = members_of(people);
  const Key32 secret;
  auto sender = *GroupEpochState::from_epoch_secret("spc_0000000000000001", 1, secret, members);
  auto receiver = sender;
  // The sender's public key is fetched once here, so the loop does not include the lookup.
  const PublicKey32 sender_key = people[0].ik_sign_pub();
  const std::string text(64, 'x');
  for (auto _ : state) {
    auto sealed = encrypt_message_full(sender, people[0], "ch_000000000001", std::nullopt, "msg", text, std::nullopt,
                                       std::nullopt, 1);
    auto opened = decrypt_message(receiver, sealed.value(), sender_key);
    benchmark::DoNotOptimize(opened.value());
  }
  // One iteration is one message, and its time is the sender's and the receiver's work added
  // together, since both run in turn on this thread.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GroupMessage64)->Name("group message 64 B (seal + sign + verify + open)");

void BM_EpochFromSecret(benchmark::State& state) {
  // The argument is the number of members, whose identities and records are built before timing
  // starts.
  const auto members = members_of(identities(static_cast<std::size_t>(state.range(0))));
  const Key32 secret;
  for (auto _ : state) {
    // Each iteration starts again from the same secret and epoch number and discards the state, so
    // no iteration builds on the one before.
    benchmark::DoNotOptimize(GroupEpochState::from_epoch_secret("spc_0000000000000001", 7, secret, members));
  }
}
BENCHMARK(BM_EpochFromSecret)->Arg(10)->Arg(100);

void BM_CommitSignAndVerify(benchmark::State& state) {
  const auto people = identities(2);
  // The first person signs the commit and the second is the member it adds.
  const auto member = members_of(people)[1];
  const Key32 next_secret;
  // The action, with its base64 text of the next secret, is built once, so that encoding is not
  // part of the measured time.
  const SpaceControlAction action{
      SpaceControlAction::AddMember{member, 2, SecretText(quorvane::base64::encode(next_secret.span()))}};
  const PublicKey32 key = people[0].ik_sign_pub();
  for (auto _ : state) {
    // The commit is built anew each time, so the figure is signing and verifying together, not
    // either one alone.
    auto commit = SignedSpaceCommit::build_and_sign(people[0], "commit-1", "spc_0000000000000001", 1, 1, action);
    benchmark::DoNotOptimize(commit->verify(key));
  }
}
BENCHMARK(BM_CommitSignAndVerify);

}  // namespace
