// Decrypted message bodies of every kind, the attachment payloads they carry
// and the chunks that follow them: each must read or give an error, whatever
// reads must survive a round trip, and the content checks must answer with a
// value or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "common/base64.hpp"
#include "crypto/attachment.hpp"
#include "crypto/group/group_message.hpp"
#include "crypto/message_body.hpp"
#include "round_trip.hpp"

namespace {

using quorvane::crypto::AttachmentPayload;
using quorvane::crypto::DecryptedMessageBody;
namespace message_kind = quorvane::crypto::message_kind;

void check_attachment(const AttachmentPayload& attachment) {
  auto content = attachment.decode_and_verify();
  if (!content) {
    quorvane::fuzz::show_refusal(content);
    return;
  }
  quorvane::fuzz::require(content->size() == attachment.size_bytes);
}

void check_body(std::string_view text) {
  const auto body = quorvane::fuzz::read_round_trip(
      text, [](std::string_view t) { return DecryptedMessageBody::from_json(t); },
      [](const DecryptedMessageBody& b) { return b.to_json(); });
  if (!body) {
    return;
  }
  (void)quorvane::crypto::kind_name(body->kind);
  if (body->attachment) {
    check_attachment(*body->attachment);
  }
  if (const auto* chunk = std::get_if<message_kind::FileChunk>(&body->kind)) {
    (void)quorvane::base64::decode(chunk->data_b64);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quorvane::fuzz::as_text(data, size);
  check_body(text);
  // The same bytes as the reader of raw plaintext sees them.
  (void)DecryptedMessageBody::from_json(quorvane::fuzz::as_bytes(text));
  if (auto attachment = quorvane::fuzz::json_round_trip<AttachmentPayload>(text)) {
    check_attachment(*attachment);
  }
  if (auto group_body = quorvane::fuzz::json_round_trip<quorvane::crypto::group::GroupPlaintextPayload>(text)) {
    if (group_body->attachment) {
      check_attachment(*group_body->attachment);
    }
  }
  return 0;
}
