#pragma once
// A file the page uploads with a message, checked and named before the
// store sees it.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "app/commands/command_args.hpp"
#include "store/raw_attachment_send.hpp"

namespace quorvane::app::commands {

inline constexpr std::size_t kMaxAttachmentBytes = 4 * 1024 * 1024;

// None for none. The name loses path separators and NUL, is trimmed and cut
// to 120 characters ("file.bin" when empty); the type is trimmed and cut to
// 80 ("application/octet-stream" when empty); the data must be standard
// Base64 of 1 byte to 4 MiB. The error is the page's text.
std::expected<std::optional<store::RawAttachmentInput>, std::string> build_raw_attachment(
    const std::optional<AttachmentUploadInput>& upload);

}  // namespace quorvane::app::commands
