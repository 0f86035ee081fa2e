// Pairwise session throughput: X3DH set-up, ratchet round trips (in order,
// with a change of speaker per message, and out of order past 100 skipped
// messages), the whole envelope road, and the session's stored JSON form.
// Rates are reported as items per second (items = messages or agreements).
#include <benchmark/benchmark.h>

#include "crypto/envelope.hpp"
#include "crypto/message_body.hpp"
#include "crypto/pairwise_testkit.hpp"
#include "crypto/ratchet.hpp"
#include "crypto/x3dh.hpp"

namespace {

using namespace quorvane::crypto;

struct Sessions {
  testing::Party alice_keys;
  testing::Party bob_keys;
  RatchetSession alice;
  RatchetSession bob;

  Sessions() {
    const auto bundle = bob_keys.bundle(0);
    const auto initiation = x3dh_initiate(alice_keys.identity, bundle).value();
    alice = RatchetSession::init_sender("alice", initiation.shared_secret, bundle.spk_pub,
                                        initiation.associated_data, initiation.header)
                .value();
    const auto response = x3dh_respond(bob_keys.identity, bob_keys.signed_prekey,
                                       bob_keys.one_time_prekey(initiation.header.opk_id), initiation.header)
                              .value();
    bob = RatchetSession::init_receiver("bob", response.shared_secret, bob_keys.signed_prekey,
                                        response.associated_data);
    // One exchange each way, so both sides hold both chains.
    bob.decrypt(alice.encrypt(std::vector<std::uint8_t>{1}).value()).value();
    alice.decrypt(bob.encrypt(std::vector<std::uint8_t>{2}).value()).value();
  }
};

void BM_X3dhInitiateAndRespond(benchmark::State& state) {
  const testing::Party alice;
  const testing::Party bob;
  const auto bundle = bob.bundle(0);
  for (auto _ : state) {
    auto initiation = x3dh_initiate(alice.identity, bundle).value();
    auto response = x3dh_respond(bob.identity, bob.signed_prekey, bob.one_time_prekey(initiation.header.opk_id),
                                 initiation.header)
                        .value();
    benchmark::DoNotOptimize(response.shared_secret.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X3dhInitiateAndRespond);

// Encrypt then decrypt, one sender: chain steps only.
void BM_RatchetRoundTripInOrder(benchmark::State& state) {
  Sessions s;
  const std::vector<std::uint8_t> message(static_cast<std::size_t>(state.range(0)), 0x61);
  for (auto _ : state) {
    auto plaintext = s.bob.decrypt(s.alice.encrypt(message).value()).value();
    benchmark::DoNotOptimize(plaintext.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RatchetRoundTripInOrder)->Arg(64)->Arg(1024)->Arg(4096);

// One 64-byte message one way: Alice encrypts, Bob decrypts. Items are messages.
void BM_RatchetOneWay64(benchmark::State& state) {
  Sessions s;
  const std::vector<std::uint8_t> message(64, 0x61);
  for (auto _ : state) {
    auto plaintext = s.bob.decrypt(s.alice.encrypt(message).value()).value();
    benchmark::DoNotOptimize(plaintext.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RatchetOneWay64)->Name("1:1 ratchet one-way 64 B");

// The speaker changes with every message: a DH ratchet step each time.
void BM_RatchetRoundTripAlternating(benchmark::State& state) {
  Sessions s;
  const std::vector<std::uint8_t> message(static_cast<std::size_t>(state.range(0)), 0x62);
  bool alice_speaks = true;
  for (auto _ : state) {
    RatchetSession& sender = alice_speaks ? s.alice : s.bob;
    RatchetSession& receiver = alice_speaks ? s.bob : s.alice;
    auto plaintext = receiver.decrypt(sender.encrypt(message).value()).value();
    benchmark::DoNotOptimize(plaintext.data());
    alice_speaks = !alice_speaks;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RatchetRoundTripAlternating)->Arg(64)->Arg(4096);

// 101 messages delivered newest first: the first decrypt skips 100 and keeps
// their keys, the other 100 come out of the stored keys.
void BM_RatchetRoundTripSkipping100(benchmark::State& state) {
  Sessions s;
  const std::vector<std::uint8_t> message(static_cast<std::size_t>(state.range(0)), 0x63);
  std::vector<EncryptedPayload> batch(101);
  for (auto _ : state) {
    for (auto& payload : batch) payload = s.alice.encrypt(message).value();
    benchmark::DoNotOptimize(s.bob.decrypt(batch.back()).value().data());
    for (std::size_t i = 0; i + 1 < batch.size(); ++i) {
      benchmark::DoNotOptimize(s.bob.decrypt(batch[i]).value().data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch.size()));
}
BENCHMARK(BM_RatchetRoundTripSkipping100)->Arg(64)->Arg(4096);

// The whole road of a text message of `range(0)` bytes: body JSON, encrypt,
// envelope, and back.
void BM_EnvelopeRoadTrip(benchmark::State& state) {
  Sessions s;
  DecryptedMessageBody body{"6f1c2a9e-0d1b-4c59-9e2f-1f0a3b4c5d6e", message_kind::Text{},
                            std::string(static_cast<std::size_t>(state.range(0)), 'x'),
                            1'700'000'000'000, std::nullopt, std::nullopt, std::nullopt};
  for (auto _ : state) {
    const std::string text = body.to_json();
    const auto payload = s.alice.encrypt(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    const auto envelope = WireEnvelope::from_payload(body.client_msg_id, "quor_a", "quor_b", body.sent_at_ms,
                                                     payload.value()).value();
    const auto plaintext = s.bob.decrypt(envelope.decode_payload().value()).value();
    auto back = DecryptedMessageBody::from_json(std::span<const std::uint8_t>(plaintext.data(), plaintext.size()));
    benchmark::DoNotOptimize(back->text.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnvelopeRoadTrip)
    ->Name("envelope road trip (body JSON + ratchet + wire envelope + back)")
    ->Arg(64)
    ->Arg(1024)
    ->Arg(4096);

// Writing and reading the stored session, with `range(0)` kept message keys.
void BM_SessionJsonRoundTrip(benchmark::State& state) {
  Sessions s;
  const std::vector<std::uint8_t> message{1};
  std::vector<EncryptedPayload> pending;
  for (std::int64_t i = 0; i <= state.range(0); ++i) pending.push_back(s.alice.encrypt(message).value());
  s.bob.decrypt(pending.back()).value();
  for (auto _ : state) {
    auto back = RatchetSession::from_json(s.bob.to_json()).value();
    benchmark::DoNotOptimize(back.ns);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionJsonRoundTrip)->Arg(0)->Arg(100)->Arg(1000);

}  // namespace
