#pragma once
// Replacing a closed vault database file with another one. SQLite keeps
// committed data in the -wal file until a checkpoint, and a -wal or -shm
// file beside a database it does not belong to corrupts it, so the three
// files always move together, and only while no connection has them open.

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "store/store_error.hpp"

namespace quorvane::store {

// A vault file replaced by another while a second name keeps the old one
// (main file and side files), so it can be put back. Rolls back on
// destruction unless committed. No connection may be open on either file
// meanwhile, and the old file's log must be checkpointed.
class VaultFileSwap {
 public:
  // Keeps the database at `vault_path` under a second name, moves its -wal
  // and -shm files aside (missing ones are skipped), then renames
  // `replacement` over it, so a whole vault file exists at every moment.
  // `after_each_step` runs after each change on disk (a test seam). On a
  // failure everything goes back and `Io` is returned.
  static StoreResult<VaultFileSwap> begin(const std::filesystem::path& vault_path,
                                          const std::filesystem::path& replacement,
                                          const std::function<void()>& after_each_step = {});

  VaultFileSwap(VaultFileSwap&& other) noexcept;
  VaultFileSwap& operator=(VaultFileSwap&&) = delete;
  VaultFileSwap(const VaultFileSwap&) = delete;
  VaultFileSwap& operator=(const VaultFileSwap&) = delete;
  ~VaultFileSwap();

  // Keeps the new file: the old files are deleted (failures ignored).
  void commit() noexcept;
  // Removes the new file with any side files it grew and puts the old files
  // back. `Io` when an old file could not be moved back (it then stays
  // under its aside name).
  StoreResult<void> roll_back() noexcept;

  // Settles a swap that a crash cut short, by the rules above: one not
  // committed rolls back, so the old vault is in place again; of a commit
  // cut short only the old side files are left, and they go. A staged
  // replacement that never moved in is deleted. For the start of the
  // program, before anything opens the vault; failures are ignored (a file
  // that cannot move stays where it is).
  static void recover(const std::filesystem::path& vault_path) noexcept;

 private:
  explicit VaultFileSwap(std::filesystem::path vault_path) noexcept : vault_path_(std::move(vault_path)) {}

  std::optional<std::filesystem::path> vault_path_;  // none once committed or rolled back
};

// The name a vault file (or one of its side files) waits under while set aside.
std::filesystem::path set_aside_path(const std::filesystem::path& file);

// The name a restored database is written under beside the vault file
// before it takes the vault file's place.
std::filesystem::path staging_path(const std::filesystem::path& vault_path);

// Every file a vault at `vault_path` keeps or may leave beside it: the
// database, its -wal, -shm and -journal files, the staged replacement and
// the set-aside names of a swap.
std::vector<std::filesystem::path> vault_files(const std::filesystem::path& vault_path);

}  // namespace quorvane::store
