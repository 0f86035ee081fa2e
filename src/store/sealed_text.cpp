/*
 * Builds the associated data that ties a sealed message text to its row, and opens such texts
 * through `open_bytes`, either decoded for reading or as raw bytes for comparison.
 */
#include "store/sealed_text.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "store/sealed_json.hpp"

namespace quorvane::store {

std::string space_message_associated_data(std::string_view message_id, std::string_view space_id,
                                          std::string_view channel_id) {
  return fmt::format("space_msg:{}:{}:{}", message_id, space_id, channel_id);
}

StoreResult<std::string> open_sealed_text(const crypto::VaultKey& key, std::string_view associated_data,
                                          std::span<const std::uint8_t> sealed) {
  auto plain = open_bytes(key, associated_data, sealed);
  if (!plain) {
    return std::unexpected(std::move(plain.error()));
  }
  return text::decode_utf8_lossy(std::span<const std::uint8_t>(plain->data(), plain->size()));
}

bool sealed_text_equals(const crypto::VaultKey& key, std::string_view associated_data,
                        std::span<const std::uint8_t> sealed, std::string_view text) {
  const auto plain = open_bytes(key, associated_data, sealed);
  // Compares the opened bytes themselves, not the lossy decoding: a stored invalid sequence does
  // not equal a text that holds U+FFFD in its place. A failed opening stops at `plain` and gives
  // false.
  return plain && std::ranges::equal(*plain, as_bytes(text));
}

}  // namespace quorvane::store
