#pragma once
// The page files the program carries inside itself: each kept Brotli-compressed
// and keyed by its path ("/index.html"). The table is generated at build time
// from the page build's output (see embed/embed_assets.cpp); nothing of the
// page is read from disk at run time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::shell {

struct Asset {
  std::string_view path;          // "/index.html", "/assets/index-<hash>.js", ...
  std::string_view content_type;  // with the charset for text types
  std::span<const std::uint8_t> brotli;
  std::size_t size = 0;  // decompressed size in bytes
};

// The generated table, in the order the page files are listed for the shell:
// manifest, script, theme script, stylesheet, page document.
std::span<const Asset> page_assets();

// The entry for a request path ("/" means the page document); none when the
// table has no such file.
const Asset* find_asset(std::span<const Asset> table, std::string_view path);

// The decompressed bytes; fails when the stored data is not exactly `size`
// bytes of valid Brotli.
std::expected<std::vector<std::uint8_t>, std::string> decompress(const Asset& asset);

// The Content-Type for a page file, from its extension; "application/octet-stream"
// for an unknown one.
std::string_view content_type_for(std::string_view path);

// The table's keys in the order the shell expects them, given the two
// hashed names under "/assets/"; the embedder writes the table in this order.
enum class AssetRole { Manifest, Script, ThemeScript, Stylesheet, Document };
inline constexpr std::size_t kAssetCount = 5;
// The role a dist-relative file name plays ("assets/index-abc.js" is the
// script); none for a file the table does not carry.
std::expected<AssetRole, std::string> asset_role(std::string_view relative_path);

}  // namespace quorvane::shell
