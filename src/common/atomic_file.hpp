#pragma once
// Files written for the user (transcripts, exports) must never be seen half
// written nor readable by others: the content goes to an owner-only (0600)
// temporary file beside the target, is flushed to disk, and then replaces
// the target in one rename.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace quorvane {

// Writes `content` to `path` atomically with mode 0600. Creates nothing but
// the file itself: a missing parent directory is an error. On failure the
// temporary file is removed and whatever was at `path` is left untouched.
// A symbolic link at `path` is replaced, never followed.
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::string_view content);

}  // namespace quorvane
