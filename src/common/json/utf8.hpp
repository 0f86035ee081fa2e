#pragma once
// Strict UTF-8 validation shared by the reader and the writer: overlong forms,
// surrogates and code points beyond U+10FFFF are refused.

#include <string_view>

namespace quorvane::json {

bool valid_utf8(std::string_view text) noexcept;

}  // namespace quorvane::json
