#pragma once
// The fixed configuration the shell is built from: product, the one window,
// the page's content security policy, the facilities the page may use and
// the page files. It holds no behaviour; both shells (the window and the
// loopback bridge) read it.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "shell/assets/asset_table.hpp"

namespace quorvane::shell {

inline constexpr std::string_view kProductName = "Quorvane";
inline constexpr std::string_view kProductVersion = "1.4.0";
inline constexpr std::string_view kApplicationId = "example.zinthoral.quorvane";

// The policy every page file is served under. The last source is the IPC
// origin a web view shell may talk to; ours talk through a script message
// handler or a same-origin WebSocket, both covered by 'self'.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "media-src 'self' data: blob:; font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost";

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
};

struct WindowConfig {
  std::string_view label = "main";
  std::string_view start_page = "/index.html";
  std::string_view title = "Quorvane";
  int width = 1340;
  int height = 860;
  int min_width = 900;
  int min_height = 580;
  Rgb background{0x0D, 0x1C, 0x38};  // also the manifest's background_color
};

// What the page may ask of the shell besides the application's commands,
// which the application itself accepts or refuses by name.
enum class Facility : std::uint8_t { Invoke, Listen, SetTitle, OpenFileDialog, SaveFileDialog, OpenUrl };
inline constexpr std::array<std::string_view, 6> kFacilityNames = {
    "invoke", "listen", "set_title", "open_file_dialog", "save_file_dialog", "open_url"};

struct AppContext {
  WindowConfig window;
  std::string_view content_security_policy = kContentSecurityPolicy;
  std::span<const Asset> assets;
};

// Checks the page files and builds the context: the table must hold exactly
// the five page files in their order (manifest, script, theme script,
// stylesheet, document). The error says what is wrong.
std::expected<AppContext, std::string> build_app_context(std::span<const Asset> assets);

// The facility a name ("set_title") stands for; none for any other name.
std::expected<Facility, std::string> facility_named(std::string_view name);

}  // namespace quorvane::shell
