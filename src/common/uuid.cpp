/*
 * Builds random version 4 UUIDs by drawing 16 bytes, forcing the version and variant bits, and
 * hex-encoding them; the dashed form is cut from the plain one.
 */
#include "common/uuid.hpp"

#include <array>
#include <cstdint>

#include "common/hex.hpp"

namespace quorvane::uuid {
namespace {

std::array<std::uint8_t, 16> random_v4_bytes(RandomSource& random) {
  std::array<std::uint8_t, 16> bytes{};
  random.fill(bytes);
  // Only the high nibble is replaced: 0xFF becomes 0x4F.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return bytes;
}

}  // namespace

std::string v4(RandomSource& random) {
  const std::string digits = v4_simple(random);
  std::string out;
  // 32 digits plus 4 dashes.
  out.reserve(36);
  out.append(digits, 0, 8).append(1, '-');
  out.append(digits, 8, 4).append(1, '-');
  out.append(digits, 12, 4).append(1, '-');
  out.append(digits, 16, 4).append(1, '-');
  out.append(digits, 20, 12);
  return out;
}

std::string v4_simple(RandomSource& random) {
  return hex::encode(random_v4_bytes(random));
}

}  // namespace quorvane::uuid
