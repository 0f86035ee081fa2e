#pragma once
// A database file that only its owner may read, whatever the umask: SQLite
// creates a missing file with 0644 and gives its -wal and -shm files the
// database's mode, so the file is made first, owner-only.

#include <filesystem>

namespace quorvane {

// Creates `path` (empty) with mode 0600 when it is missing, and sets mode
// 0600 on it and on the -wal and -shm files an earlier run left beside it.
// Failures are ignored: an unusable path shows up when SQLite opens it.
void prepare_private_database(const std::filesystem::path& path);

}  // namespace quorvane
