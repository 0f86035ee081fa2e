#pragma once
// The checks every setting from the page passes before anything is stored
// or started: a value that fails is refused with the text below and nothing
// changes. Blank values pass where they mean "none" or "unchanged".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::app::commands {

inline constexpr std::size_t kMaxDisplayNameScalars = 64;
inline constexpr std::size_t kMaxRelayUrlBytes = 2048;
inline constexpr std::size_t kMaxRelayTokenBytes = 512;
inline constexpr std::uint16_t kLowestEmbeddedRelayPort = 1024;

inline constexpr std::string_view kDisplayNameTooLong = "Display name must be at most 64 characters";
inline constexpr std::string_view kRelayUrlInvalid =
    "Relay server URL must be an http:// or https:// address with a host";
inline constexpr std::string_view kRelayTokenInvalid =
    "Relay token must be at most 512 characters without control characters";
inline constexpr std::string_view kEmbeddedRelayPortInvalid = "In-app relay port must be between 1024 and 65535";

using SettingCheck = std::expected<void, std::string>;

// At most 64 characters once trimmed; blank passes.
SettingCheck check_display_name(const std::optional<std::string>& name);
// Trimmed: blank, or an absolute http/https URL with a host, no user
// part, no fragment, at most 2048 bytes.
SettingCheck check_relay_url(const std::optional<std::string>& url);
// Trimmed: at most 512 bytes and no control character (it travels in an
// HTTP header).
SettingCheck check_relay_token(const std::optional<std::string>& token);
// 1024 to 65535.
SettingCheck check_embedded_relay_port(const std::optional<std::uint16_t>& port);

}  // namespace quorvane::app::commands
