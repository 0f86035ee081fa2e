#pragma once
// Files the store writes for the user (backups, transcripts, a restored
// vault file) hold plaintext or key material, so only their owner may read
// them: they are created with mode 0600 and narrowed to it when they existed
// before with wider bits.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/secret.hpp"
#include "store/store_error.hpp"

namespace quorvane::store {

// Creates the missing parent directories of `path` (mode 0777 before the
// umask); a failure is `Io`.
StoreResult<void> create_parent_directories(const std::filesystem::path& path);

// Creates the missing parent directories (mode 0777 before the umask), then
// writes `bytes` to `path`, creating or truncating it, and sets its mode to
// 0600 (a failure of that last step is ignored). Directory and write
// failures are `Io`; a failed write can leave a partial file.
StoreResult<void> write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
StoreResult<void> write_private_file(const std::filesystem::path& path, std::string_view text);

// As `write_private_file`, but the content goes to a new owner-only file
// beside `path` first and replaces `path` only when it is written whole and
// flushed: a failure leaves whatever was at `path` untouched and no partial file.
// A `path` that names a directory (or ends in a separator) is `Io` "Is a directory".
StoreResult<void> write_private_file_atomically(const std::filesystem::path& path, std::string_view text);
// The same for content made piece by piece (see `write_file_atomically_in_pieces`).
StoreResult<void> write_private_file_atomically_in_pieces(
    const std::filesystem::path& path, const std::function<std::error_code(const PieceWriter&)>& produce);

// The refusal of a destination that is one of the program's own files.
inline constexpr std::string_view kOwnFileRefusal = "Destination is one of Quorvane's own files; choose another file";

// Refuses, with `InvalidSpaceOperation` `kOwnFileRefusal`, a destination that
// is one of `own_files`: the same path once symbolic links (the destination
// itself one, or its folders) are followed, or another name of the same file.
// Writing there would put a copy over the live database or the log.
StoreResult<void> refuse_own_file(const std::filesystem::path& destination,
                                  std::span<const std::filesystem::path> own_files);

// Removes the file if it is there; any failure is ignored.
void remove_quietly(const std::filesystem::path& path) noexcept;

// Sets the file's mode to 0600; any failure is ignored.
void set_backup_perms_0600(const std::filesystem::path& path) noexcept;

// The whole file, or `Io`.
StoreResult<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path);
// The whole file when it holds at most `max_bytes`, else `Io` "File too
// large", without reading much past the bound (a device such as /dev/zero
// never ends).
StoreResult<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path, std::size_t max_bytes);
// The whole of a regular file, read no further than the size it had when
// opened (one that grows meanwhile is `Io` "File too large"). Anything else
// (a directory, a device, a pipe) is `Io` "Invalid argument" before a byte
// is read.
StoreResult<std::vector<std::uint8_t>> read_regular_file(const std::filesystem::path& path);

// A judge of a file's first `bytes` bytes (`whole` when that is all it
// holds): an error refuses the file before the rest is read.
struct HeadCheck {
  std::size_t bytes = 0;
  std::function<StoreResult<void>(std::span<const std::uint8_t> head, bool whole)> judge;
};
// `read_regular_file`, reading the rest (and making room for it) only once
// `head` accepted the first bytes.
StoreResult<std::vector<std::uint8_t>> read_regular_file(const std::filesystem::path& path, const HeadCheck& head);
// The same for a file that holds secrets: the bytes are wiped when released.
StoreResult<SecretVector> read_secret_file(const std::filesystem::path& path);

}  // namespace quorvane::store
