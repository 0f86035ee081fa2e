#pragma once
// Test helpers that read a vault's files as anyone holding them would: the
// database file and its write-ahead log, byte for byte, while the vault is
// open.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/row_reader.hpp"
#include "store/sql_steps.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store::testing {

inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether any of `files` holds `needle`.
inline bool in_files(std::initializer_list<std::filesystem::path> files, std::span<const std::uint8_t> needle) {
  return std::ranges::any_of(files, [&](const std::filesystem::path& path) {
    const std::vector<std::uint8_t> bytes = file_bytes(path);
    return std::ranges::search(bytes, needle).begin() != bytes.end();
  });
}

// A sealed record as it would lie on disk: its first 32 bytes (nonce and the
// start of the ciphertext) are found in a page whichever way the row is laid
// out. `query` selects exactly one sealed value.
inline std::vector<std::uint8_t> sealed_prefix(ChatVault& vault, const std::string& query) {
  auto rows = sql::query_rows(vault.connection(), query, [](RowReader& columns) { return columns.blob(0); });
  if (!rows || rows->size() != 1 || (*rows)[0].size() < 32) {
    ADD_FAILURE() << "no sealed record for " << query;
    return {};
  }
  return std::vector<std::uint8_t>((*rows)[0].begin(), (*rows)[0].begin() + 32);
}

// Whether the vault file or its write-ahead log holds the bytes.
inline bool on_disk(ChatVault& vault, std::span<const std::uint8_t> needle) {
  std::filesystem::path log = vault.path();
  log += "-wal";
  return in_files({vault.path(), log}, needle);
}

inline bool on_disk(ChatVault& vault, std::string_view text) {
  return on_disk(vault, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace quorvane::store::testing
