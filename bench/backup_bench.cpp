// What an encrypted backup costs for a vault of 10,000 messages: the
// export (snapshot, Argon2id at the real cost, sealing, Base64, envelope)
// and the restore into a fresh profile directory (Argon2id, opening,
// digest, the file swap); the memory both take at their peak for a vault
// of 200 MiB of files; and what a restore of a file that is no backup (1 GiB
// of zeros, as a video picked by mistake) takes before it is refused.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/sqlite.hpp"
#include "store/backup.hpp"
#include "store/sql_steps.hpp"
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

// Resident memory of this process in MiB: now, and the most since the last reset.
double status_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) {
      return std::strtod(line.c_str() + field.size(), nullptr) / 1024.0;
    }
  }
  return 0;
}
double resident_mib() { return status_mib("VmRSS:"); }
double peak_resident_mib() { return status_mib("VmHWM:"); }
// The peak starts again from the present resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A vault holding 50 files of 4 MiB, as a year of photos would.
constexpr int kPhotos = 50;
constexpr int kPhotoBytes = 4 * 1024 * 1024;

void BM_BackupPeakMemory200MiB(benchmark::State& state) {
  const BenchDir dir;
  auto vault = store::ChatVault::open(dir.path() / "vault.db").value();
  vault.initialize_identity("Bench", std::nullopt, std::nullopt).value();
  for (int i = 0; i < kPhotos; ++i) {
    store::sql::execute(vault.connection(),
                        "INSERT INTO attachments (attachment_id, filename, mime_type, size_bytes, sha256_hex, "
                        "data_ciphertext, created_at_ms) VALUES (?1, 'photo.jpg', 'image/jpeg', ?2, '', "
                        "randomblob(?2), 1)",
                        fmt::format("att_{:03}", i), std::int64_t{kPhotoBytes})
        .value();
  }
  const std::filesystem::path file = dir.path() / "vault.quorvault";
  for (auto _ : state) {
    const double before_export = resident_mib();
    reset_peak();
    store::export_encrypted_backup(vault, kBackupPassphrase, file).value();
    const double export_peak = peak_resident_mib() - before_export;

    auto target = store::ChatVault::open(dir.path() / "restored" / "vault.db").value();
    const double before_restore = resident_mib();
    reset_peak();
    auto bytes = store::read_backup_file(file).value();
    auto database = store::open_encrypted_backup(kBackupPassphrase, std::move(bytes)).value();
    store::install_restored_database(target, database).value();
    const double restore_peak = peak_resident_mib() - before_restore;

    state.counters["vault_mib"] = static_cast<double>(std::filesystem::file_size(dir.path() / "vault.db")) / 1048576.0;
    state.counters["file_mib"] = static_cast<double>(std::filesystem::file_size(file)) / 1048576.0;
    state.counters["export_peak_mib"] = export_peak;
    state.counters["restore_peak_mib"] = restore_peak;
  }
}
BENCHMARK(BM_BackupPeakMemory200MiB)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_NotABackupPeakMemory1GiB(benchmark::State& state) {
  const BenchDir dir;
  const std::filesystem::path file = dir.path() / "holiday.mp4";
  std::ofstream(file).close();
  std::filesystem::resize_file(file, std::uintmax_t{1} << 30);  // sparse: zeros that take no disk
  for (auto _ : state) {
    const double before = resident_mib();
    reset_peak();
    auto refused = store::read_backup_file(file);
    if (refused) {
      state.SkipWithError("a file of zeros was taken for a backup");
      return;
    }
    state.counters["refusal_peak_mib"] = peak_resident_mib() - before;
  }
}
BENCHMARK(BM_NotABackupPeakMemory1GiB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
