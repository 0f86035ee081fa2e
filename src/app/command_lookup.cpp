/*
 * Commands are looked up by the length of their name first. The buckets are filled once, while the
 * program is compiled, and are constant afterwards, so a lookup only reads them and compares the
 * few names of equal length.
 */
#include "app/command_lookup.hpp"

#include <cstdint>

namespace quorvane::app {

namespace {

constexpr std::size_t kMaxNameLength = 30;
constexpr std::size_t kMaxCandidates = 9;

// For each name length, the indices of the commands of that length.
struct LengthBuckets {
  std::array<std::array<std::uint8_t, kMaxCandidates>, kMaxNameLength + 1> index{};
  std::array<std::uint8_t, kMaxNameLength + 1> count{};
};

constexpr LengthBuckets build_buckets() {
  LengthBuckets buckets;
  for (std::size_t i = 0; i < kCommandNames.size(); ++i) {
    const std::size_t length = kCommandNames[i].size();
    if (length > kMaxNameLength || buckets.count[length] == kMaxCandidates) {
      throw "command names must fit the length buckets";  // fails the constant evaluation
    }
    buckets.index[length][buckets.count[length]++] = static_cast<std::uint8_t>(i);
  }
  return buckets;
}

constexpr LengthBuckets kBuckets = build_buckets();

}  // namespace

std::optional<std::size_t> find_command(std::string_view name) noexcept {
  // Must come before the buckets are read: they have entries for lengths 0 to 30 only, so a
  // 31-byte name would index past their end.
  if (name.size() > kMaxNameLength) {
    return std::nullopt;
  }
  const std::size_t length = name.size();
  for (std::size_t k = 0; k < kBuckets.count[length]; ++k) {
    const std::size_t index = kBuckets.index[length][k];
    if (kCommandNames[index] == name) {
      return index;
    }
  }
  return std::nullopt;
}

}  // namespace quorvane::app
