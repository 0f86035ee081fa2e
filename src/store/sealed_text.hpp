#pragma once
// Message texts are sealed records bound to their row by associated data;
// these open them back into text for the readers that do not build a whole
// `StoredMessage` (search, stars, forwarding).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "crypto/vault.hpp"
#include "store/store_error.hpp"

namespace quorvane::store {

// "space_msg:{message id}:{workspace id}:{channel id}": binds a sealed
// workspace message text to its row.
std::string space_message_associated_data(std::string_view message_id, std::string_view space_id,
                                          std::string_view channel_id);

// Opens a sealed text and reads it as UTF-8, each invalid sequence replaced
// by U+FFFD. A record that does not open fails with `Crypto` (DecryptionFailed).
StoreResult<std::string> open_sealed_text(const crypto::VaultKey& key, std::string_view associated_data,
                                          std::span<const std::uint8_t> sealed);

// Whether `sealed` opens to exactly `text`, for changes that would store
// what is stored already. One that does not open is not the same.
bool sealed_text_equals(const crypto::VaultKey& key, std::string_view associated_data,
                        std::span<const std::uint8_t> sealed, std::string_view text);

}  // namespace quorvane::store
