/*
 * An attachment sent by the page is turned into a RawAttachmentInput or into an error text. The
 * name and MIME type are repaired rather than refused, while the data must decode and hold between
 * 1 byte and the limit. An id is made only once these checks have passed.
 */
#include "app/commands/attachment_upload.hpp"

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace quorvane::app::commands {
namespace {

// Path separators and NUL become "_", so the name can never leave the
// folder it is later saved into.
std::string safe_file_name(std::string_view raw) {
  std::string replaced(raw);
  for (char& c : replaced) {
    if (c == '/' || c == '\\' || c == '\0') {
      c = '_';
    }
  }
  // Trimming comes after the replacement, so "a/b.txt" gives "a_b.txt", a lone "/" gives "_", and
  // only a blank name falls back to "file.bin".
  const std::string trimmed = text::trim(replaced);
  return trimmed.empty() ? std::string("file.bin") : text::truncate_scalars(trimmed, kAttachmentNameScalars);
}

std::string bounded_mime_type(std::string_view raw) {
  const std::string trimmed = text::trim(raw);
  return trimmed.empty() ? std::string("application/octet-stream")
                         : text::truncate_scalars(trimmed, kAttachmentMimeScalars);
}

}  // namespace

std::string new_attachment_id() { return "att_" + uuid::v4_simple().substr(0, 16); }

std::expected<std::optional<store::RawAttachmentInput>, std::string> build_raw_attachment(
    std::optional<AttachmentUploadInput> input) {
  if (!input) {
    return std::nullopt;
  }
  std::string filename = safe_file_name(input->filename);
  std::string mime_type = bounded_mime_type(input->mime_type);
  auto decoded = base64::decode(text::trim(input->data_b64));
  if (!decoded) {
    return std::unexpected(fmt::format("Invalid attachment base64: {}", decoded.error().to_string()));
  }
  // The limit is for decoded bytes, not base64 text: exactly 4194304 bytes pass, one more is
  // refused.
  if (decoded->size() > kAttachmentMaxBytes) {
    return std::unexpected(fmt::format("Attachment size {} bytes exceeds 4 MiB E2EE limit", decoded->size()));
  }
  if (decoded->empty()) {
    return std::unexpected(std::string("Attachment is empty"));
  }
  SecretVector bytes(decoded->begin(), decoded->end());
  // The bytes were copied above, so this buffer would otherwise be freed with the attachment's
  // plaintext still in it.
  secure_wipe(decoded->data(), decoded->size());
  return store::RawAttachmentInput{.attachment_id = new_attachment_id(),
                                   .filename = std::move(filename),
                                   .mime_type = std::move(mime_type),
                                   .bytes = std::move(bytes)};
}

}  // namespace quorvane::app::commands
