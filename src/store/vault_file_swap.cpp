// Swapping the vault's database file, and `ChatVault::replace_database_file`
// built on it.

#include "store/vault_file_swap.hpp"

#include <array>
#include <string_view>
#include <system_error>

#include "store/sqlite_store.hpp"

namespace quorvane::store {
namespace {

namespace fs = std::filesystem;

// The database file itself and the two files SQLite keeps beside it in WAL mode.
constexpr std::array<std::string_view, 3> kFileSuffixes = {"", "-wal", "-shm"};

fs::path with_suffix(const fs::path& vault_path, std::string_view suffix) {
  fs::path file = vault_path;
  file += suffix;
  return file;
}

void remove_quietly(const fs::path& file) noexcept {
  std::error_code ignored;
  fs::remove(file, ignored);
}

bool exists_quietly(const fs::path& file) noexcept {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(file, ignored));
}

}  // namespace

fs::path set_aside_path(const fs::path& file) { return with_suffix(file, ".replaced"); }

StoreResult<VaultFileSwap> VaultFileSwap::begin(const fs::path& vault_path, const fs::path& replacement) {
  // Leftovers of an interrupted earlier swap must not come back as ours.
  for (const std::string_view suffix : kFileSuffixes) {
    remove_quietly(set_aside_path(with_suffix(vault_path, suffix)));
  }
  VaultFileSwap swap(vault_path);
  for (const std::string_view suffix : kFileSuffixes) {
    const fs::path file = with_suffix(vault_path, suffix);
    if (!exists_quietly(file)) {
      continue;
    }
    std::error_code error;
    fs::rename(file, set_aside_path(file), error);
    if (error) {
      static_cast<void>(swap.roll_back());
      return std::unexpected(StoreError(error));
    }
  }
  std::error_code error;
  fs::rename(replacement, vault_path, error);
  if (error) {
    static_cast<void>(swap.roll_back());
    return std::unexpected(StoreError(error));
  }
  return swap;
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
  for (const std::string_view suffix : kFileSuffixes) {
    const fs::path file = with_suffix(vault_path, suffix);
    const fs::path aside = set_aside_path(file);
    // The new file's side files go even when the old file had none.
    remove_quietly(file);
    if (!exists_quietly(aside)) {
      continue;
    }
    std::error_code error;
    fs::rename(aside, file, error);
    if (error && !first_error) {
      first_error = error;
    }
  }
  if (first_error) {
    return std::unexpected(StoreError(first_error));
  }
  return {};
}

StoreResult<void> ChatVault::replace_database_file(const fs::path& replacement) {
  lock();
  const bool had_file = exists_quietly(path_);
  {
    // Closed here: from now on no handle of this vault refers to the old
    // files, so they can move without SQLite writing into them afterwards.
    sqlite::Database closing = std::move(conn_);
  }
  auto swap = VaultFileSwap::begin(path_, replacement);
  std::optional<StoreError> failure;
  if (swap) {
    auto opened = ChatVault::open(path_, options_);
    if (opened) {
      conn_ = std::move(opened->conn_);
      swap->commit();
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
