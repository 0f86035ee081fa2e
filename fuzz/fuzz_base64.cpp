// Base64 decoding must be strict enough that every accepted text is the one
// canonical encoding of its bytes, and encoding must always decode back.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "common/base64.hpp"

namespace {

void check_canonical(std::string_view text, quorvane::base64::Alphabet alphabet) {
  const auto decoded = quorvane::base64::decode(text, alphabet);
  if (decoded && quorvane::base64::encode(*decoded, alphabet) != text) {
    std::abort();
  }
}

void check_round_trip(std::span<const std::uint8_t> bytes, quorvane::base64::Alphabet alphabet) {
  const auto decoded = quorvane::base64::decode(quorvane::base64::encode(bytes, alphabet), alphabet);
  if (!decoded || !std::ranges::equal(*decoded, bytes)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::span<const std::uint8_t> bytes(data, size);
  for (const auto alphabet : {quorvane::base64::Alphabet::Standard, quorvane::base64::Alphabet::UrlSafeNoPad}) {
    check_canonical(text, alphabet);
    check_round_trip(bytes, alphabet);
  }
  return 0;
}
