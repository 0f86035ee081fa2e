/*
 * Builds the list of paths the program itself writes, afresh on each call, and hands it to the
 * store's check of a destination.
 */
#include "app/own_files.hpp"

#include <string_view>

#include "app/app_log.hpp"
#include "store/private_file.hpp"
#include "store/vault_file_swap.hpp"

namespace quorvane::app {

std::vector<std::filesystem::path> own_files(const AppState& state, const std::filesystem::path& vault_path) {
  std::vector<std::filesystem::path> files = store::vault_files(vault_path);
  for (const std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::path file = state.embedded_relay_db();
    // `+=` appends to the whole name, as SQLite does for its side files: `a.db` gives `a.db-wal`,
    // where `/=` would start a subpath. Listed even when absent, since SQLite creates and removes
    // them as it runs.
    file += suffix;
    files.push_back(std::move(file));
  }
  files.push_back(state.log_path);
  files.push_back(rotated_log_path(state.log_path));
  return files;
}

store::StoreResult<void> refuse_own_destination(const AppState& state, const std::filesystem::path& vault_path,
                                                const std::filesystem::path& destination) {
  const std::vector<std::filesystem::path> files = own_files(state, vault_path);
  return store::refuse_own_file(destination, files);
}

}  // namespace quorvane::app
