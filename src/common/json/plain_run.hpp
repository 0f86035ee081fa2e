#pragma once
// The run of string characters that JSON text carries as they are: no
// control character, quote or backslash. Shared by the reader and the writer.

#include <cstddef>
#include <string_view>

namespace quorvane::json {

// The length of the leading run of `text` that needs no escaping.
std::size_t plain_run_length(std::string_view text) noexcept;

}  // namespace quorvane::json
