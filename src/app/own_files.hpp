#pragma once
// The files the program keeps for its profile, which no command may write
// a user's export over.

#include <filesystem>
#include <vector>

#include "app/app_state.hpp"
#include "store/store_error.hpp"

namespace quorvane::app {

// The vault's files (see `store::vault_files`), the in-app relay's database
// with its side files, and the log with its predecessor.
std::vector<std::filesystem::path> own_files(const AppState& state, const std::filesystem::path& vault_path);

// `store::refuse_own_file` against `own_files`.
store::StoreResult<void> refuse_own_destination(const AppState& state, const std::filesystem::path& vault_path,
                                                const std::filesystem::path& destination);

}  // namespace quorvane::app
