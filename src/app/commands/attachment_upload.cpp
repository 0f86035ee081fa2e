#include "app/commands/attachment_upload.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace quorvane::app::commands {

namespace {

inline constexpr std::size_t kMaxFilenameChars = 120;
inline constexpr std::size_t kMaxMimeChars = 80;
inline constexpr std::string_view kDefaultFilename = "file.bin";
inline constexpr std::string_view kDefaultMime = "application/octet-stream";

std::string clean_filename(std::string name) {
  std::replace_if(name.begin(), name.end(), [](char c) { return c == '/' || c == '\\' || c == '\0'; }, '_');
  std::string cleaned = text::truncate_scalars(text::trim(name), kMaxFilenameChars);
  return cleaned.empty() ? std::string(kDefaultFilename) : cleaned;
}

std::string clean_mime(std::string_view mime) {
  std::string cleaned = text::truncate_scalars(text::trim(mime), kMaxMimeChars);
  return cleaned.empty() ? std::string(kDefaultMime) : cleaned;
}

}  // namespace

std::expected<std::optional<store::RawAttachmentInput>, std::string> build_raw_attachment(
    const std::optional<AttachmentUploadInput>& upload) {
  if (!upload) {
    return std::nullopt;
  }
  auto decoded = base64::decode(text::trim(upload->data_b64));
  if (!decoded) {
    return std::unexpected(fmt::format("Invalid attachment base64: {}", decoded.error().to_string()));
  }
  // The plain bytes move into a wiping buffer at once.
  SecretVector bytes(decoded->begin(), decoded->end());
  secure_wipe(decoded->data(), decoded->size());
  if (bytes.empty()) {
    return std::unexpected(std::string("Attachment is empty"));
  }
  if (bytes.size() > kMaxAttachmentBytes) {
    return std::unexpected(fmt::format("Attachment size {} bytes exceeds 4 MiB E2EE limit", bytes.size()));
  }
  return store::RawAttachmentInput{.attachment_id = "att_" + uuid::v4_simple().substr(0, 16),
                                   .filename = clean_filename(upload->filename),
                                   .mime_type = clean_mime(upload->mime_type),
                                   .bytes = std::move(bytes)};
}

}  // namespace quorvane::app::commands
