#pragma once
// Where one profile's files live: the reduced profile name and the paths
// built from it under the data directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::app {

// Keeps only ASCII letters, digits, '-' and '_', in order; "default" when
// nothing remains. The name ends up in file names, so nothing else passes.
std::string reduce_profile(std::string_view raw);

struct ProfilePaths {
  std::string profile;                    // reduced
  std::filesystem::path data_dir;         // base / "Zinthoral" / "Quorvane"
  std::filesystem::path log_path;         // data_dir / "logs" / "quorvane-{profile}.log"
  std::filesystem::path vault_path;       // data_dir / "vault-{profile}.db"
  std::filesystem::path embedded_relay_db;  // data_dir / "embedded-relay-{profile}.db"
};

ProfilePaths profile_paths(std::optional<std::string_view> raw_profile, const std::filesystem::path& base_dir);

// $XDG_DATA_HOME when set to an absolute path, else $HOME (or the password
// database's home) joined with ".local/share", else ".".
std::filesystem::path default_base_dir();

}  // namespace quorvane::app
