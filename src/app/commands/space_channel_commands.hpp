#pragma once
// The channel transcript export, which the channel command and the
// transcript tests share.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/app_state.hpp"

namespace quorvane::app::commands {

// Writes the channel's transcript ("json" in any case, else Markdown) to
// the trimmed `dest_path`: that file only, owner-only and whole or not at
// all. Logs the count on success. The error is the store's text.
std::expected<std::uint64_t, std::string> export_channel_transcript(AppState& state, std::string_view space_id,
                                                                    std::string_view channel_id,
                                                                    std::string_view format,
                                                                    std::string_view dest_path);

}  // namespace quorvane::app::commands
