#include "common/text.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace quorvane::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::size_t kMaxLowerBytes = std::size_t{1} << 26;  // keeps every ICU length below INT32_MAX

// Calls `visit(code_point, begin, end)` for each scalar value, with a negative
// code point for each maximal invalid subpart (ICU's U8_NEXT follows that rule).
// Stops early when `visit` returns false.
template <class Visit>
void for_each_scalar(std::string_view utf8, Visit visit) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const std::int64_t length = static_cast<std::int64_t>(utf8.size());
  std::int64_t i = 0;
  while (i < length) {
    const std::int64_t begin = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (!visit(c, static_cast<std::size_t>(begin), static_cast<std::size_t>(i))) {
      return;
    }
  }
}

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string trim(std::string_view utf8) {
  std::size_t first = utf8.size();
  std::size_t last = 0;
  for_each_scalar(utf8, [&](UChar32 c, std::size_t begin, std::size_t end) {
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      first = std::min(first, begin);
      last = end;
    }
    return true;
  });
  if (first >= last) {
    return {};
  }
  return std::string(utf8.substr(first, last - first));
}

std::size_t scalar_count(std::string_view utf8) {
  std::size_t count = 0;
  for_each_scalar(utf8, [&](UChar32, std::size_t, std::size_t) {
    ++count;
    return true;
  });
  return count;
}

std::string truncate_scalars(std::string_view utf8, std::size_t max_scalars) {
  std::string out;
  std::size_t count = 0;
  for_each_scalar(utf8, [&](UChar32 c, std::size_t begin, std::size_t end) {
    if (count == max_scalars) {
      return false;
    }
    ++count;
    if (c < 0) {
      out.append(kReplacement);
    } else {
      out.append(utf8.substr(begin, end - begin));
    }
    return true;
  });
  return out;
}

std::string to_lower(std::string_view utf8) {
  const std::string valid = decode_utf8_lossy(utf8);
  // ICU counts in int32; see the limit in the header.
  if (valid.size() > kMaxLowerBytes) {
    std::abort();
  }
  UErrorCode status = U_ZERO_ERROR;
  std::vector<UChar> utf16(valid.size() + 1);  // never more UTF-16 units than UTF-8 bytes
  int32_t utf16_length = 0;
  u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &utf16_length, valid.data(),
                static_cast<int32_t>(valid.size()), &status);
  if (U_FAILURE(status)) {
    std::abort();  // the input was made valid above, so this cannot happen
  }

  // Full case mapping may grow the text; ICU reports the size it needs.
  std::vector<UChar> lower(static_cast<std::size_t>(utf16_length) + 16);
  int32_t lower_length = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    lower_length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), utf16.data(), utf16_length,
                                "", &status);
    if (status != U_BUFFER_OVERFLOW_ERROR) {
      break;
    }
    lower.resize(static_cast<std::size_t>(lower_length) + 1);
  }
  if (U_FAILURE(status)) {
    std::abort();
  }

  std::string out(static_cast<std::size_t>(lower_length) * 3 + 1, '\0');  // at most 3 bytes per unit
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lower.data(), lower_length, &status);
  if (U_FAILURE(status)) {
    std::abort();
  }
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for_each_scalar(bytes, [&](UChar32 c, std::size_t begin, std::size_t end) {
    if (c < 0) {
      out.append(kReplacement);
    } else {
      out.append(bytes.substr(begin, end - begin));
    }
    return true;
  });
  return out;
}

std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
  return decode_utf8_lossy(as_chars(bytes));
}

bool is_valid_utf8(std::string_view bytes) {
  bool valid = true;
  for_each_scalar(bytes, [&](UChar32 c, std::size_t, std::size_t) {
    valid = c >= 0;
    return valid;
  });
  return valid;
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  return is_valid_utf8(as_chars(bytes));
}

}  // namespace quorvane::text
