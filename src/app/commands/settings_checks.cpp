/*
 * Judges setting values without changing them: an absent value passes, and a bad one comes back as
 * the error text to show. Text is trimmed on a copy for the judgement only, so the caller still
 * holds the value as it was given.
 */
#include "app/commands/settings_checks.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "common/text.hpp"

namespace quorvane::app::commands {

namespace {

SettingCheck refuse(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

SettingCheck check_display_name(const std::optional<std::string>& name) {
  // Counts code points, not bytes: 64 times `é` passes although it takes 128 bytes.
  if (name && text::scalar_count(text::trim(*name)) > kMaxDisplayNameScalars) {
    return refuse(kDisplayNameTooLong);
  }
  return {};
}

SettingCheck check_relay_url(const std::optional<std::string>& url) {
  if (!url) {
    return {};
  }
  const std::string trimmed = text::trim(*url);
  if (trimmed.empty()) {
    return {};
  }
  if (trimmed.size() > kMaxRelayUrlBytes) {
    return refuse(kRelayUrlInvalid);
  }
  auto parsed = boost::urls::parse_absolute_uri(trimmed);
  if (!parsed) {
    return refuse(kRelayUrlInvalid);
  }
  const auto scheme = parsed->scheme_id();
  if ((scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) ||
      parsed->encoded_host().empty() || parsed->has_userinfo()) {
    return refuse(kRelayUrlInvalid);
  }
  return {};
}

SettingCheck check_relay_token(const std::optional<std::string>& token) {
  if (!token) {
    return {};
  }
  const std::string trimmed = text::trim(*token);
  const bool has_control = std::any_of(trimmed.begin(), trimmed.end(), [](char c) {
    // Where `char` is signed, bytes from 0x80 up are negative and would pass for control
    // characters without the cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
  if (trimmed.size() > kMaxRelayTokenBytes || has_control) {
    return refuse(kRelayTokenInvalid);
  }
  return {};
}

SettingCheck check_embedded_relay_port(const std::optional<std::uint16_t>& port) {
  // Only the lower bound needs a test, as the type cannot exceed 65535.
  if (port && *port < kLowestEmbeddedRelayPort) {
    return refuse(kEmbeddedRelayPortInvalid);
  }
  return {};
}

}  // namespace quorvane::app::commands
