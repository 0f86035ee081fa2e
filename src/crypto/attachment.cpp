/*
 * Packs file content into a payload that records its exact size and SHA-256 digest, and checks
 * those two values again when inline content is read back. Small content travels inside the
 * payload as Base64. Larger content is cut into chunks, and the payload then only announces how
 * many there are. Size limits are tested before any encoding or hashing, and faults come back as
 * error values.
 */
#include "crypto/attachment.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "crypto/kdf.hpp"

namespace quorvane::crypto {
namespace {

std::string sha256_hex_of(std::span<const std::uint8_t> bytes) {
  return hex::encode(sha256(bytes));
}

AttachmentPayload inline_payload(std::string attachment_id, std::string filename, std::string mime_type,
                                 std::span<const std::uint8_t> bytes) {
  return AttachmentPayload{std::move(attachment_id), std::move(filename), std::move(mime_type), bytes.size(),
                           sha256_hex_of(bytes),     base64::encode(bytes),  0};
}

}  // namespace

CryptoResult<AttachmentPayload> AttachmentPayload::from_raw_bytes(std::string attachment_id, std::string filename,
                                                                  std::string mime_type,
                                                                  std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kMaxInlineBytes) {
    return std::unexpected(CryptoError::InvalidInviteBundle{
        fmt::format("attachment size {} exceeds allowed 1..={} bytes", bytes.size(), kMaxInlineBytes)});
  }
  return inline_payload(std::move(attachment_id), std::move(filename), std::move(mime_type), bytes);
}

CryptoResult<ChunkedAttachment> AttachmentPayload::split_for_chunked_transfer(std::string attachment_id,
                                                                              std::string filename,
                                                                              std::string mime_type,
                                                                              std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kMaxAttachmentBytes) {
    return std::unexpected(CryptoError::InvalidInviteBundle{fmt::format(
        "attachment size {} exceeds allowed 1..={} bytes (4 MiB)", bytes.size(), kMaxAttachmentBytes)});
  }
  // The limit is inclusive: 65536 bytes stay inline with no chunks, while 65537 bytes become two
  // chunks of 65536 and 1.
  if (bytes.size() <= kMaxInlineBytes) {
    return ChunkedAttachment{
        inline_payload(std::move(attachment_id), std::move(filename), std::move(mime_type), bytes), {}};
  }
  ChunkedAttachment out;
  for (std::size_t offset = 0; offset < bytes.size(); offset += kChunkBytes) {
    // `min` shortens the last piece so that `subspan` stays inside the content: 150000 bytes give
    // 65536, 65536 and 18928.
    const auto piece = bytes.subspan(offset, std::min(kChunkBytes, bytes.size() - offset));
    out.chunks.emplace_back(piece.begin(), piece.end());
  }
  // At most 64 chunks under the 4 MiB limit, so the count fits.
  out.payload = AttachmentPayload{std::move(attachment_id),
                                  std::move(filename),
                                  std::move(mime_type),
                                  bytes.size(),
                                  sha256_hex_of(bytes),
                                  std::string(),
                                  static_cast<std::uint16_t>(out.chunks.size())};
  return out;
}

CryptoResult<std::vector<std::uint8_t>> AttachmentPayload::decode_and_verify() const {
  auto bytes = base64::decode(data_b64);
  if (!bytes) {
    return std::unexpected(CryptoError::Serialization{bytes.error().to_string()});
  }
  // The cap applies even when `size_bytes` agrees with the decoded length. Both tests come before
  // the digest, so content of a wrong size is refused without being hashed.
  if (bytes->size() > kMaxAcceptedInlineBytes || bytes->size() != size_bytes) {
    return std::unexpected(CryptoError::DecryptionFailed{});
  }
  // This compares text, so a correct digest written with upper-case hex digits is refused as well.
  if (sha256_hex_of(*bytes) != sha256_hex) {
    return std::unexpected(CryptoError::DecryptionFailed{});
  }
  // Moving out of the local result hands over the decoded buffer without copying it.
  return std::move(*bytes);
}

}  // namespace quorvane::crypto
