// Baseline costs of the crypto core: signatures, key agreement, AEAD at three
// sizes, HKDF, safety numbers and the vault's Argon2id at its default costs.
#include <benchmark/benchmark.h>

#include <vector>

#include "crypto/identity.hpp"
#include "crypto/kdf.hpp"
#include "crypto/safety_number.hpp"
#include "crypto/vault.hpp"

namespace {

using namespace quorvane::crypto;

// Signing and verifying share this 128-byte message, so their timings compare over the same input.
const std::vector<std::uint8_t> kMessage(128, 0x42);

void BM_Ed25519Sign(benchmark::State& state) {
  // The key pair is made before the loop, so the timing covers signing alone; DoNotOptimize keeps
  // the compiler from dropping the unused signature.
  const IdentityKeyPair identity = IdentityKeyPair::generate();
  for (auto _ : state) {
    benchmark::DoNotOptimize(identity.sign(kMessage));
  }
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  const IdentityKeyPair identity = IdentityKeyPair::generate();
  const PublicKey32 public_key = identity.ik_sign_pub();
  // The signature is made once, over the same message and with the matching key, so the loop
  // measures verification of a signature that belongs to its input.
  const Signature64 signature = identity.sign(kMessage);
  for (auto _ : state) {
    benchmark::DoNotOptimize(verify_ed25519(public_key, kMessage, signature));
  }
}
BENCHMARK(BM_Ed25519Verify);

void BM_X25519Agree(benchmark::State& state) {
  const IdentityKeyPair ours = IdentityKeyPair::generate();
  // Only the public half of the second identity is kept, since agreement takes our secret and
  // their public key.
  const PublicKey32 theirs = IdentityKeyPair::generate().ik_dh_pub();
  for (auto _ : state) {
    benchmark::DoNotOptimize(x25519_agree(ours.ik_dh_secret, theirs));
  }
}
BENCHMARK(BM_X25519Agree);

void BM_AeadSeal(benchmark::State& state) {
  const Key32 key;
  const Nonce12 nonce{};
  // The benchmark argument is the plaintext length in bytes.
  const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 0x5A);
  const std::vector<std::uint8_t> ad{'a', 'd'};
  for (auto _ : state) {
    benchmark::DoNotOptimize(aead_encrypt(key, nonce, plaintext, ad));
  }
  // Only plaintext bytes count towards throughput, not the two bytes of associated data: 1,000
  // iterations at 1024 bytes report 1,024,000.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AeadSeal)->Arg(64)->Arg(1024)->Arg(64 * 1024);

void BM_AeadOpen(benchmark::State& state) {
  const Key32 key;
  const Nonce12 nonce{};
  const std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(state.range(0)), 0x5A);
  const std::vector<std::uint8_t> ad{'a', 'd'};
  // Opening succeeds only with the key, nonce and associated data used for sealing, so the loop
  // must reuse these same three.
  const auto sealed = aead_encrypt(key, nonce, plaintext, ad).value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(aead_decrypt(key, nonce, sealed, ad));
  }
  // The plaintext length is counted here, not the length of the sealed data, which keeps the rate
  // comparable with BM_AeadSeal.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AeadOpen)->Arg(64)->Arg(1024)->Arg(64 * 1024);

void BM_HkdfRootStep(benchmark::State& state) {
  const Key32 root_key;
  const Key32 dh_output;
  for (auto _ : state) {
    // The result is not fed back as the next root key, so each iteration repeats one step from the
    // same inputs.
    benchmark::DoNotOptimize(kdf_rk(root_key, dh_output));
  }
}
BENCHMARK(BM_HkdfRootStep);

void BM_ChainStep(benchmark::State& state) {
  // The chain key is const and never advances, so this is the cost of a single step, not of a
  // growing chain.
  const Key32 chain_key;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kdf_ck(chain_key));
  }
}
BENCHMARK(BM_ChainStep);

void BM_HkdfMessageMaterial(benchmark::State& state) {
  const Key32 message_key;
  for (auto _ : state) {
    benchmark::DoNotOptimize(derive_msg_aead_material(message_key));
  }
}
BENCHMARK(BM_HkdfMessageMaterial);

void BM_SafetyNumber(benchmark::State& state) {
  const PublicIdentity local = IdentityKeyPair::generate().public_identity();
  const PublicIdentity remote = IdentityKeyPair::generate().public_identity();
  for (auto _ : state) {
    benchmark::DoNotOptimize(SafetyNumber::compute(local, remote));
  }
}
BENCHMARK(BM_SafetyNumber)->Unit(benchmark::kMillisecond);

void BM_Argon2idDefault(benchmark::State& state) {
  // The parameters are made once outside the loop, so each derivation repeats the same work on the
  // same passphrase.
  const VaultKdfParams params = VaultKdfParams::fresh();
  for (auto _ : state) {
    benchmark::DoNotOptimize(VaultKey::derive_from_passphrase("correct horse battery staple", params));
  }
}
BENCHMARK(BM_Argon2idDefault)->Unit(benchmark::kMillisecond);

}  // namespace
