/*
 * Turns the asset table into the shell's configuration once its count and order are proven, and
 * maps facility names to enum values. Both functions hand a refusal back as text in std::expected.
 */
#include "shell/app_context.hpp"

#include <fmt/format.h>

namespace quorvane::shell {

std::expected<AppContext, std::string> build_app_context(std::span<const Asset> assets) {
  static constexpr AssetRole kOrder[kAssetCount] = {AssetRole::Manifest, AssetRole::Script, AssetRole::ThemeScript,
                                                    AssetRole::Stylesheet, AssetRole::Document};
  // Checked first, because the loop below reads assets[i] up to kAssetCount with no bounds check
  // of its own.
  if (assets.size() != kAssetCount) {
    return std::unexpected(fmt::format("the page files hold {} entries instead of {}", assets.size(), kAssetCount));
  }
  for (std::size_t i = 0; i < kAssetCount; ++i) {
    const auto path = assets[i].path;
    // asset_role takes names without the leading slash, so "/index.html" is looked up as
    // "index.html".
    auto role = path.starts_with('/') ? asset_role(path.substr(1)) : std::unexpected(std::string("relative path"));
    if (!role || *role != kOrder[i]) {
      return std::unexpected(fmt::format("page file {} is out of place in the asset table", path));
    }
  }
  AppContext context;
  // The span is not a copy: the table's storage must outlive the context.
  context.assets = assets;
  return context;
}

std::expected<Facility, std::string> facility_named(std::string_view name) {
  // The index is cast straight to Facility, so kFacilityNames must keep the enumerators' order:
  // "set_title" at index 2 gives Facility::SetTitle.
  for (std::size_t i = 0; i < kFacilityNames.size(); ++i) {
    if (kFacilityNames[i] == name) return static_cast<Facility>(i);
  }
  return std::unexpected(fmt::format("the shell does not grant {} to the page", name));
}

}  // namespace quorvane::shell
