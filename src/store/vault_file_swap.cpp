// Swapping the vault's database file, and `ChatVault::replace_database_file`
// built on it.

#include "store/vault_file_swap.hpp"

#include <array>
#include <span>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "store/named_secrets.hpp"
#include "store/private_file.hpp"
#include "store/sql_steps.hpp"
#include "store/sqlite_store.hpp"
#include "store/vault_meta.hpp"

namespace quorvane::store {
namespace {

namespace fs = std::filesystem;

// The database file itself and the two files SQLite keeps beside it in WAL mode.
constexpr std::array<std::string_view, 3> kFileSuffixArray = {"", "-wal", "-shm"};
constexpr std::span<const std::string_view, 3> kFileSuffixes(kFileSuffixArray);

fs::path with_suffix(const fs::path& vault_path, std::string_view suffix) {
  fs::path file = vault_path;
  file += suffix;
  return file;
}

bool exists_quietly(const fs::path& file) noexcept {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(file, ignored));
}

// A replacement keeps the vault's place only as a whole vault with an
// identity: a damaged file fails on some later read, and an empty one would
// stand in for the user's identity with none.
StoreResult<void> check_usable_vault(sqlite::Database& connection) {
  auto verdict = sql::query_optional(
      connection, "PRAGMA integrity_check(1)", [](RowReader& columns) { return columns.text(0); });
  if (!verdict) {
    return std::unexpected(std::move(verdict.error()));
  }
  if (!*verdict || **verdict != "ok") {
    return std::unexpected(invalid(fmt::format("Restored database failed its integrity check: {}",
                                               verdict->value_or("no answer"))));
  }
  // What unlocking needs: the peer id, the sentinel, the identity and the signed pre-key.
  auto initialized = sql::exists(connection, "SELECT 1 FROM meta WHERE key = ?1", meta::kPeerId);
  for (const secrets::NamedSecret& secret : {secrets::kSentinel, secrets::kIdentity, secrets::kSignedPreKey}) {
    if (!initialized || !*initialized) {
      break;
    }
    initialized = sql::exists(connection, "SELECT 1 FROM secrets WHERE key = ?1", secret.key);
  }
  if (!initialized) {
    return std::unexpected(std::move(initialized.error()));
  }
  if (!*initialized) {
    return std::unexpected(invalid("Restored database holds no initialized vault"));
  }
  return {};
}

}  // namespace

fs::path set_aside_path(const fs::path& file) { return with_suffix(file, ".replaced"); }

fs::path staging_path(const fs::path& vault_path) {
  fs::path staging = vault_path;
  staging.replace_extension("db.restoring");
  return staging;
}

std::vector<fs::path> vault_files(const fs::path& vault_path) {
  std::vector<fs::path> files;
  for (const std::string_view suffix : kFileSuffixes) {
    files.push_back(with_suffix(vault_path, suffix));
    files.push_back(set_aside_path(files.back()));
  }
  files.push_back(with_suffix(vault_path, "-journal"));
  files.push_back(staging_path(vault_path));
  return files;
}

StoreResult<VaultFileSwap> VaultFileSwap::begin(const fs::path& vault_path, const fs::path& replacement,
                                                const std::function<void()>& after_each_step) {
  const auto step_done = [&] {
    if (after_each_step) {
      after_each_step();
    }
  };
  // Leftovers of an interrupted earlier swap are copies only: the vault
  // file itself never left its place.
  for (const std::string_view suffix : kFileSuffixes) {
    remove_quietly(set_aside_path(with_suffix(vault_path, suffix)));
  }
  VaultFileSwap swap(vault_path);
  const auto fail = [&](std::error_code error) -> StoreResult<VaultFileSwap> {
    static_cast<void>(swap.roll_back());
    return std::unexpected(StoreError(error));
  };
  // The old file stays where it is; a second name keeps it for a roll back.
  if (exists_quietly(vault_path)) {
    std::error_code error;
    fs::create_hard_link(vault_path, set_aside_path(vault_path), error);
    if (error) {
      error.clear();
      fs::copy_file(vault_path, set_aside_path(vault_path), error);
    }
    if (error) {
      return fail(error);
    }
    step_done();
  }
  // The side files belong to the old file and must not meet the new one. The
  // caller has checkpointed the log, so the old file is whole without them.
  for (const std::string_view suffix : kFileSuffixes.subspan<1>()) {
    const fs::path file = with_suffix(vault_path, suffix);
    if (!exists_quietly(file)) {
      continue;
    }
    std::error_code error;
    fs::rename(file, set_aside_path(file), error);
    if (error) {
      return fail(error);
    }
    step_done();
  }
  // One rename replaces the file: at every moment one whole vault file exists.
  std::error_code error;
  fs::rename(replacement, vault_path, error);
  if (error) {
    return fail(error);
  }
  step_done();
  return swap;
}

void VaultFileSwap::recover(const fs::path& vault_path) noexcept {
  try {
    const fs::path staging = staging_path(vault_path);
    const fs::path kept = set_aside_path(vault_path);
    if (exists_quietly(kept)) {
      // The replacement moves in by renaming the staged file, so while that
      // is still there (or the vault file is the kept one under its first
      // name) the vault file never left its place.
      std::error_code ignored;
      const bool moved_in = !exists_quietly(staging) && !fs::equivalent(kept, vault_path, ignored);
      if (moved_in) {
        static_cast<void>(VaultFileSwap(vault_path).roll_back());
      } else {
        remove_quietly(kept);
        for (const std::string_view suffix : kFileSuffixes.subspan<1>()) {
          const fs::path file = with_suffix(vault_path, suffix);
          const fs::path aside = set_aside_path(file);
          if (!exists_quietly(aside)) {
            continue;
          }
          if (exists_quietly(file)) {
            remove_quietly(aside);
          } else {
            fs::rename(aside, file, ignored);
          }
        }
      }
    } else {
      // A commit deletes the kept vault file first.
      for (const std::string_view suffix : kFileSuffixes.subspan<1>()) {
        remove_quietly(set_aside_path(with_suffix(vault_path, suffix)));
      }
    }
    remove_quietly(staging);
  } catch (...) {
    // Out of memory for a path: the leftovers wait for the next start.
  }
}

VaultFileSwap::VaultFileSwap(VaultFileSwap&& other) noexcept : vault_path_(std::move(other.vault_path_)) {
  other.vault_path_.reset();
}

VaultFileSwap::~VaultFileSwap() { static_cast<void>(roll_back()); }

void VaultFileSwap::commit() noexcept {
  if (!vault_path_) {
    return;
  }
  for (const std::string_view suffix : kFileSuffixes) {
    remove_quietly(set_aside_path(with_suffix(*vault_path_, suffix)));
  }
  vault_path_.reset();
}

StoreResult<void> VaultFileSwap::roll_back() noexcept {
  if (!vault_path_) {
    return {};
  }
  const fs::path vault_path = std::move(*vault_path_);
  vault_path_.reset();
  std::error_code first_error;
  const auto note = [&](const std::error_code& error) {
    if (error && !first_error) {
      first_error = error;
    }
  };
  // The new file's side files go first, even when the old file had none, so
  // the old file never meets them.
  for (const std::string_view suffix : kFileSuffixes.subspan<1>()) {
    remove_quietly(with_suffix(vault_path, suffix));
  }
  const fs::path kept = set_aside_path(vault_path);
  if (exists_quietly(kept)) {
    std::error_code error;
    fs::rename(kept, vault_path, error);  // replaces the new file in one step
    note(error);
    // A rename between two names of one file leaves both names.
    remove_quietly(kept);
  } else {
    remove_quietly(vault_path);  // there was no old file
  }
  for (const std::string_view suffix : kFileSuffixes.subspan<1>()) {
    const fs::path file = with_suffix(vault_path, suffix);
    const fs::path aside = set_aside_path(file);
    if (!exists_quietly(aside)) {
      continue;
    }
    std::error_code error;
    fs::rename(aside, file, error);
    note(error);
  }
  if (first_error) {
    return std::unexpected(StoreError(first_error));
  }
  return {};
}

StoreResult<void> ChatVault::replace_database_file(const fs::path& replacement,
                                                  const std::function<void()>& after_each_step,
                                                  const std::function<StoreResult<void>(ChatVault&)>& settle) {
  const auto step_done = [&] {
    if (after_each_step) {
      after_each_step();
    }
  };
  // Kept aside, not wiped yet: a failure puts the old file back, which this key opens.
  std::optional<UnlockedMaterial> kept(std::move(unlocked_));
  lock();
  const bool had_file = exists_quietly(path_);
  {
    // Everything committed moves into the main file, so the old file is
    // whole without its log. Closed here: from now on no handle of this
    // vault refers to the old files, so they can move without SQLite
    // writing into them afterwards.
    static_cast<void>(conn_.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    sqlite::Database closing = std::move(conn_);
  }
  step_done();
  auto swap = VaultFileSwap::begin(path_, replacement, after_each_step);
  std::optional<StoreError> failure;
  if (swap) {
    auto opened = ChatVault::open(path_, options_);
    if (opened) {
      if (auto usable = check_usable_vault(opened->conn_); !usable) {
        opened = std::unexpected(std::move(usable.error()));
      } else if (settle) {
        if (auto settled = settle(*opened); !settled) {
          opened = std::unexpected(std::move(settled.error()));
        }
      }
    }
    if (opened) {
      conn_ = std::move(opened->conn_);
      log_truncation_->watch(conn_);
      step_done();
      swap->commit();
      step_done();
      return {};
    }
    // The failed open has closed its connection already.
    failure = std::move(opened.error());
    static_cast<void>(swap->roll_back());
  } else {
    failure = std::move(swap.error());
  }
  // Opening creates a missing file: an old file stuck under its aside name
  // must not be taken over by a fresh, empty vault.
  if (!had_file || exists_quietly(path_)) {
    if (auto reopened = ChatVault::open(path_, options_); reopened) {
      conn_ = std::move(reopened->conn_);
      log_truncation_->watch(conn_);
      // Proven first: a roll back that failed half-way may have left the new file in place.
      if (kept && prove_key(kept->vault_key)) {
        unlocked_ = std::move(kept);
      }
      return std::unexpected(std::move(*failure));
    }
  }
  // No usable file: an empty in-memory database makes every later statement
  // fail with `Sql` instead of reaching a closed handle.
  if (auto placeholder = sqlite::Database::open(":memory:"); placeholder) {
    conn_ = std::move(*placeholder);
  }
  return std::unexpected(std::move(*failure));
}

}  // namespace quorvane::store
