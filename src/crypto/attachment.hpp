#pragma once
// The descriptor of a file sent with a message: name, type, size and digest,
// with the content inline as Base64 or announced for a chunked transfer whose
// pieces follow as `file_chunk` messages.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json/codec.hpp"
#include "crypto/error.hpp"

namespace quorvane::crypto {

struct ChunkedAttachment;

struct AttachmentPayload {
  // Largest content carried inline by `from_raw_bytes`.
  static constexpr std::size_t kMaxInlineBytes = 65'536;
  // Largest content `split_for_chunked_transfer` accepts.
  static constexpr std::size_t kMaxAttachmentBytes = 4'194'304;
  static constexpr std::size_t kChunkBytes = 65'536;
  // Largest inline content a receiver decodes; above the sending limit on purpose.
  static constexpr std::size_t kMaxAcceptedInlineBytes = 163'840;

  std::string attachment_id;
  std::string filename;
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  std::string sha256_hex;    // 64 lowercase hex digits of the whole content
  std::string data_b64;      // the content in standard Base64; empty when chunked
  std::uint16_t chunk_count = 0;  // 0 when inline

  bool operator==(const AttachmentPayload&) const = default;

  // An inline payload for 1..=65536 bytes; other sizes give InvalidInviteBundle.
  static CryptoResult<AttachmentPayload> from_raw_bytes(std::string attachment_id, std::string filename,
                                                        std::string mime_type, std::span<const std::uint8_t> bytes);

  // Inline up to 65536 bytes (no chunks); above that the announcement plus
  // 65536-byte chunks in order. Sizes outside 1..=4 MiB give InvalidInviteBundle.
  static CryptoResult<ChunkedAttachment> split_for_chunked_transfer(std::string attachment_id,
                                                                    std::string filename, std::string mime_type,
                                                                    std::span<const std::uint8_t> bytes);

  // The inline content after checking its Base64, size and digest:
  // Serialization for bad Base64, DecryptionFailed for a size or digest fault.
  CryptoResult<std::vector<std::uint8_t>> decode_and_verify() const;

  static constexpr std::string_view json_name = "AttachmentPayload";
  static constexpr auto json_fields() {
    return std::tuple{json::field("attachment_id", &AttachmentPayload::attachment_id),
                      json::field("filename", &AttachmentPayload::filename),
                      json::field("mime_type", &AttachmentPayload::mime_type),
                      json::field("size_bytes", &AttachmentPayload::size_bytes),
                      json::field("sha256_hex", &AttachmentPayload::sha256_hex),
                      json::field("data_b64", &AttachmentPayload::data_b64),
                      json::field("chunk_count", &AttachmentPayload::chunk_count, json::defaulted)};
  }
};

// An attachment ready to send: the payload goes with the message, each chunk
// in a `file_chunk` message of its own (index = place in `chunks`).
struct ChunkedAttachment {
  AttachmentPayload payload;
  std::vector<std::vector<std::uint8_t>> chunks;  // empty when the payload is inline
};

}  // namespace quorvane::crypto
