// What an encrypted backup costs for a vault of 10,000 messages: the
// export (snapshot, Argon2id at the real cost, sealing, Base64, envelope)
// and the restore into a fresh profile directory (Argon2id, opening,
// digest, the file swap).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/sqlite.hpp"
#include "store/backup.hpp"
#include "store/message_rows.hpp"
#include "store/sealed_json.hpp"
#include "store/sqlite_store.hpp"

namespace {

using namespace quorvane;

constexpr int kMessages = 10'000;
constexpr std::string_view kBackupPassphrase = "bench backup passphrase";

// A private temporary directory, removed afterwards.
class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    path_ = pattern;
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  ~BenchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An unlocked vault holding kMessages sealed messages in one conversation.
store::ChatVault vault_with_messages(const std::filesystem::path& path) {
  auto vault = store::ChatVault::open(path).value();
  vault.initialize_identity("Bench", std::nullopt, std::nullopt).value();
  const crypto::VaultKey& key = vault.require_unlocked().value()->vault_key;
  const std::string peer_id = "quor_0123456789abcdef01234567";
  auto transaction = sqlite::Transaction::begin(vault.connection()).value();
  auto insert = vault.connection()
                    .prepare("INSERT INTO messages (id, peer_id, direction, body_ciphertext, sent_at_ms, "
                             "delivery_state, transport, proof_json) VALUES (?1, ?2, 'incoming', ?3, ?4, "
                             "'delivered', 'relay', '{}')")
                    .value();
  for (int i = 0; i < kMessages; ++i) {
    const std::string id = fmt::format("msg-{:05}", i);
    const std::string text = fmt::format("message number {} with a few words of ordinary length", i);
    const auto sealed = key.encrypt_record(store::message_associated_data(id, peer_id), store::as_bytes(text)).value();
    insert.reset();
    insert.bind(1, std::string_view(id)).value();
    insert.bind(2, std::string_view(peer_id)).value();
    insert.bind(3, std::span<const std::uint8_t>(sealed)).value();
    insert.bind(4, std::int64_t{1'700'000'000'000} + i).value();
    insert.step().value();
  }
  transaction.commit().value();
  return vault;
}

void BM_ExportBackup(benchmark::State& state) {
  const BenchDir dir;
  auto vault = vault_with_messages(dir.path() / "vault.db");
  std::size_t size = 0;
  for (auto _ : state) {
    auto bytes = store::export_encrypted_backup_bytes(vault, kBackupPassphrase).value();
    size = bytes.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["backup_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_ExportBackup)->Unit(benchmark::kMillisecond);

void BM_RestoreBackup(benchmark::State& state) {
  const BenchDir dir;
  auto vault = vault_with_messages(dir.path() / "vault.db");
  const auto backup = store::export_encrypted_backup_bytes(vault, kBackupPassphrase).value();
  auto target = store::ChatVault::open(dir.path() / "restored" / "vault.db").value();
  for (auto _ : state) {
    store::restore_encrypted_backup_bytes(target, kBackupPassphrase, backup).value();
  }
}
BENCHMARK(BM_RestoreBackup)->Unit(benchmark::kMillisecond);

}  // namespace
