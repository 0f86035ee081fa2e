#pragma once
// The one validation of an attachment uploaded by the page, for direct and
// channel messages alike: a safe file name, a bounded MIME type and the
// decoded bytes (1 byte to 4 MiB) under a fresh attachment id.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "app/commands/command_args.hpp"
#include "store/raw_attachment_send.hpp"

namespace quorvane::app::commands {

inline constexpr std::size_t kAttachmentNameScalars = 120;
inline constexpr std::size_t kAttachmentMimeScalars = 80;
inline constexpr std::size_t kAttachmentMaxBytes = 4 * 1024 * 1024;

// No input gives no attachment. Touches no state; the error is the text the
// page receives.
std::expected<std::optional<store::RawAttachmentInput>, std::string> build_raw_attachment(
    std::optional<AttachmentUploadInput> input);

// "att_" and the first 16 hex digits of a fresh version-4 UUID.
std::string new_attachment_id();

}  // namespace quorvane::app::commands
