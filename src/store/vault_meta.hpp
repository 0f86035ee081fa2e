#pragma once
// Names of the vault's `meta` settings rows and the rules by which their
// texts are read. A stored text that does not parse never fails a read: each
// key falls back to its default.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::store::meta {

inline constexpr std::string_view kPeerId = "peer_id";
inline constexpr std::string_view kDisplayName = "display_name";
inline constexpr std::string_view kTransportMode = "transport_mode";
inline constexpr std::string_view kRelayUrl = "relay_url";
inline constexpr std::string_view kServerDiscoverable = "server_discoverable";
inline constexpr std::string_view kLanEnabled = "lan_enabled";
inline constexpr std::string_view kSendReadReceipts = "send_read_receipts";
inline constexpr std::string_view kPassphraseProtected = "passphrase_protected";
inline constexpr std::string_view kKdfParams = "kdf_params";
inline constexpr std::string_view kDeviceKey = "device_key_b64";
inline constexpr std::string_view kEmbeddedRelayPort = "embedded_relay_port";
inline constexpr std::string_view kNextOpkId = "next_opk_id";
// Set, to the time in Unix ms, once a device transfer moved the vault away.
inline constexpr std::string_view kMovedAwayAtMs = "moved_away_at_ms";

inline constexpr std::string_view kDefaultDisplayName = "QuorUser";
inline constexpr std::uint16_t kDefaultEmbeddedRelayPort = 49160;

inline constexpr std::string_view kTrue = "1";
inline constexpr std::string_view kFalse = "0";

inline std::string_view flag_text(bool value) { return value ? kTrue : kFalse; }

// An on/off setting: true unless the value is exactly "0"; missing is true.
inline bool read_flag(const std::optional<std::string>& value) { return !value || *value != kFalse; }

// `passphrase_protected`: true only when exactly "1".
inline bool read_protected(const std::optional<std::string>& value) { return value && *value == kTrue; }

// An unsigned decimal: an optional leading "+", then digits only, within
// the range of T. Anything else (white space, a sign "-", nothing) is absent.
template <std::unsigned_integral T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

inline std::uint16_t read_port(const std::optional<std::string>& value) {
  const auto port = value ? parse_unsigned<std::uint16_t>(*value) : std::nullopt;
  return port.value_or(kDefaultEmbeddedRelayPort);
}

}  // namespace quorvane::store::meta
