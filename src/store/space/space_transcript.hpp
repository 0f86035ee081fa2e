#pragma once
// A readable copy of one workspace channel in a file of the user's choice.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "store/sqlite_store.hpp"

namespace quorvane::store::space {

// At most this many top-level messages, the oldest first.
inline constexpr std::uint32_t kChannelTranscriptLimit = 10'000;

// Writes the channel's top-level messages as JSON ("json" in any case) or
// Markdown to `destination` (missing parent directories made), the file
// owner-only (0600) and replaced whole or not at all. Returns the number of
// messages.
// `SpaceNotFound`, `ChannelNotFound`, a message that does not read, or `Io`.
StoreResult<std::uint64_t> export_channel_transcript(ChatVault& vault, std::string_view space_id,
                                                     std::string_view channel_id, std::string_view format,
                                                     const std::filesystem::path& destination);

}  // namespace quorvane::store::space
