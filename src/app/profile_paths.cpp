/*
 * Builds the paths of one profile's files from a raw name and a base directory, without touching
 * the disk. The name is reduced first and then set into each file name, so profiles share one data
 * directory and differ only by file name. Raw names that reduce alike share the same files: "a b"
 * and "ab" both give "vault-ab.db".
 */
#include "app/profile_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace quorvane::app {

namespace {

// Spelled-out ranges don't depend on the locale, and the bytes of a non-ASCII UTF-8 character fail
// them all.
bool profile_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16'384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry also returns 0, but leaves `found` null.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    // `pw_dir` points into `buffer`, so the path must copy it before returning.
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::string reduce_profile(std::string_view raw) {
  std::string out;
  for (const char c : raw) {
    if (profile_char(c)) {
      out.push_back(c);
    }
  }
  return out.empty() ? std::string("default") : out;
}

ProfilePaths profile_paths(std::optional<std::string_view> raw_profile, const std::filesystem::path& base_dir) {
  ProfilePaths paths;
  // A name given but empty, or "../", also ends as "default".
  paths.profile = reduce_profile(raw_profile.value_or("default"));
  paths.data_dir = base_dir / "Zinthoral" / "Quorvane";
  paths.log_path = paths.data_dir / "logs" / fmt::format("quorvane-{}.log", paths.profile);
  paths.vault_path = paths.data_dir / fmt::format("vault-{}.db", paths.profile);
  paths.embedded_relay_db = paths.data_dir / fmt::format("embedded-relay-{}.db", paths.profile);
  return paths;
}

std::filesystem::path default_base_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    return std::filesystem::path(xdg);
  }
  if (auto home = home_dir()) {
    return *home / ".local" / "share";
  }
  return std::filesystem::path(".");
}

}  // namespace quorvane::app
