/*
 * Finds embedded page files, unpacks them and classifies them by name. find_asset turns a request
 * path into a table entry and decompress yields that entry's bytes, while content_type_for and
 * asset_role look at the name alone. The functions share no state.
 */
#include "shell/assets/asset_table.hpp"

#include <brotli/decode.h>

#include <fmt/format.h>

namespace quorvane::shell {

const Asset* find_asset(std::span<const Asset> table, std::string_view path) {
  // Only the exact root is rewritten. Other paths are compared as they stand, without normalising,
  // so "/../index.html" finds nothing.
  if (path == "/") path = "/index.html";
  for (const auto& asset : table) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::expected<std::vector<std::uint8_t>, std::string> decompress(const Asset& asset) {
  std::vector<std::uint8_t> out(asset.size);
  // Holds the buffer's capacity going in and the number of bytes written coming out. A valid
  // stream shorter than the record still decodes successfully, so the count is compared as well.
  std::size_t decoded = out.size();
  // A one-shot decode into a buffer of exactly the recorded size: more data
  // than that fails instead of growing.
  const auto result =
      BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded, out.data());
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    return std::unexpected(fmt::format("page file {} is damaged", asset.path));
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  struct Kind {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
  };
  for (const auto& kind : kinds) {
    if (path.ends_with(kind.extension)) return kind.type;
  }
  return "application/octet-stream";
}

std::expected<AssetRole, std::string> asset_role(std::string_view relative_path) {
  if (relative_path == "manifest.webmanifest") return AssetRole::Manifest;
  if (relative_path == "theme-init.js") return AssetRole::ThemeScript;
  if (relative_path == "index.html") return AssetRole::Document;
  // Position 7 is just past "assets/", so a further slash, as in "assets/index-a/b.js", is
  // refused. "assets/index-x.map" passes this test but matches neither extension and falls through
  // to the error.
  if (relative_path.starts_with("assets/index-") && relative_path.find('/', 7) == std::string_view::npos) {
    if (relative_path.ends_with(".js")) return AssetRole::Script;
    if (relative_path.ends_with(".css")) return AssetRole::Stylesheet;
  }
  return std::unexpected(fmt::format("the page build holds a file the asset table does not carry: {}", relative_path));
}

}  // namespace quorvane::shell
