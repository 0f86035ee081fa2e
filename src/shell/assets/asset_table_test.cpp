/*
 * Checks the generated table against the files it was built from, then the lookup, decompression
 * and naming functions. The tests take their entries from page_assets() and rely on its fixed
 * order, in which index 4 is the page document. page_folder and read_file supply the expected
 * bytes for the comparison.
 */
#include "shell/assets/asset_table.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace quorvane::shell {
namespace {

// The folder the table was built from: the page build when the page exists,
// else the stand-in page.
std::filesystem::path page_folder() {
  const std::filesystem::path source = QUORVANE_SOURCE_DIR;
  const auto ui = source.parent_path() / "ui";
  // The presence of package.json decides, not that of dist: with the page's sources there but no
  // build output, the path is still ui/dist and the comparison fails instead of falling back to
  // the test page.
  if (std::filesystem::exists(ui / "package.json")) return ui / "dist";
  return source / "shell" / "testdata" / "page";
}

// A file that cannot be opened reads as an empty string, so it shows up as a content mismatch in
// the caller. Binary mode keeps line endings untouched.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(AssetTable, HoldsTheFivePageFilesInOrderWithTheirTypes) {
  const auto table = page_assets();
  ASSERT_EQ(table.size(), kAssetCount);
  const AssetRole order[] = {AssetRole::Manifest, AssetRole::Script, AssetRole::ThemeScript, AssetRole::Stylesheet,
                             AssetRole::Document};
  const std::string_view types[] = {"application/manifest+json", "text/javascript; charset=utf-8",
                                    "text/javascript; charset=utf-8", "text/css; charset=utf-8",
                                    "text/html; charset=utf-8"};
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Must hold before the next line, which drops the first character to get the name asset_role
    // expects.
    ASSERT_TRUE(table[i].path.starts_with('/'));
    EXPECT_EQ(asset_role(table[i].path.substr(1)), order[i]) << table[i].path;
    EXPECT_EQ(table[i].content_type, types[i]) << table[i].path;
  }
  // Entries 1 and 3 are left out because their names contain a hash that changes with the build.
  EXPECT_EQ(table[0].path, "/manifest.webmanifest");
  EXPECT_EQ(table[2].path, "/theme-init.js");
  EXPECT_EQ(table[4].path, "/index.html");
}

TEST(AssetTable, DecompressesToTheBuiltFilesByteForByte) {
  for (const auto& asset : page_assets()) {
    auto bytes = decompress(asset);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    // Compression can enlarge a very small file, so up to 15 bytes of growth are accepted.
    EXPECT_LT(asset.brotli.size(), asset.size + 16) << asset.path;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), read_file(page_folder() / asset.path.substr(1)))
        << asset.path;
  }
}

TEST(AssetTable, FindsByPathAndTheRootIsTheDocument) {
  const auto table = page_assets();
  // Addresses are compared, not contents: the result must point into the table itself.
  EXPECT_EQ(find_asset(table, "/"), &table[4]);
  EXPECT_EQ(find_asset(table, "/theme-init.js"), &table[2]);
  EXPECT_EQ(find_asset(table, "/theme-init.js/"), nullptr);
  EXPECT_EQ(find_asset(table, "/../index.html"), nullptr);
  EXPECT_EQ(find_asset(table, ""), nullptr);
}

TEST(AssetTable, RefusesDamagedOrMisSizedData) {
  const auto& good = page_assets()[4];
  std::vector<std::uint8_t> damaged(good.brotli.begin(), good.brotli.end());
  // Brotli carries no checksum: one flipped byte inside a literal decodes
  // to other bytes of the same size. Garbling the whole second half breaks
  // the stream whatever the page holds.
  for (std::size_t i = damaged.size() / 2; i < damaged.size(); ++i) {
    damaged[i] ^= 0x5a;
  }
  // In order: garbled bytes; a size one too small, so the last byte has no room; a size one too
  // large, so decoding succeeds but the count differs; and a stream cut short by one byte.
  const Asset cases[] = {
      {good.path, good.content_type, damaged, good.size},
      {good.path, good.content_type, good.brotli, good.size - 1},
      {good.path, good.content_type, good.brotli, good.size + 1},
      {good.path, good.content_type, good.brotli.first(good.brotli.size() - 1), good.size},
  };
  for (const auto& asset : cases) {
    auto bytes = decompress(asset);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error(), "page file /index.html is damaged");
  }
}

TEST(AssetTable, NamesTheRoleOfEachBuiltFile) {
  EXPECT_EQ(asset_role("assets/index-Ck4SMJPk.css"), AssetRole::Stylesheet);
  EXPECT_EQ(asset_role("assets/index-juRIWTJs.js"), AssetRole::Script);
  // Each name misses a different condition: an unknown file, no "index-" prefix, a second slash, a
  // wrong extension, and a known name inside a folder.
  for (const char* other : {"favicon.ico", "assets/other.js", "assets/index-a/b.js", "assets/index-x.map", "x/index.html"}) {
    auto role = asset_role(other);
    ASSERT_FALSE(role.has_value()) << other;
    EXPECT_EQ(role.error(), std::string("the page build holds a file the asset table does not carry: ") + other);
  }
  EXPECT_EQ(content_type_for("/a.webmanifest"), "application/manifest+json");
  EXPECT_EQ(content_type_for("/a.bin"), "application/octet-stream");
}

}  // namespace
}  // namespace quorvane::shell
