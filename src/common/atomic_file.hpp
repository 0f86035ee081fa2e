#pragma once
// Writing a whole file so that readers see either the old content or the new
// one, never a mix: the bytes go to an owner-only temporary file beside the
// destination, are flushed, and only then renamed over it. A failure leaves
// the destination as it was and removes the temporary file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <system_error>

namespace quorvane {

struct AtomicWriteOptions {
  // Create missing parent folders first (mode 0777 before the umask).
  bool create_parent_directories = false;
};

// Writes `bytes` to `path` with mode 0600, replacing a file that is there.
// A destination that is a directory fails with EISDIR before anything is
// written; every other failure is the system's error code.
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::span<const std::uint8_t> bytes,
                                                           AtomicWriteOptions options = {});
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path, std::string_view text,
                                                           AtomicWriteOptions options = {});

// Hands one piece of the content to the file; the system's error, or none.
using PieceWriter = std::function<std::error_code(std::span<const std::uint8_t>)>;

// The same for content too large to hold at once: `produce` passes it to its
// writer piece by piece and returns the first error it met (or none).
std::expected<void, std::error_code> write_file_atomically_in_pieces(
    const std::filesystem::path& path, const std::function<std::error_code(const PieceWriter&)>& produce,
    AtomicWriteOptions options = {});

}  // namespace quorvane
