#pragma once
// The plaintext of every direct message: the user's text or one change
// (receipt, reaction, edit, deletion, timer, attachment chunk, call signal,
// workspace event), written as compact JSON and handed to the ratchet.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "common/json/codec.hpp"
#include "crypto/attachment.hpp"
#include "crypto/space_event_slot.hpp"

namespace quorvane::crypto {

enum class CallSignalKind { Offer, Answer, IceCandidate, Reject, Hangup, Busy };
constexpr std::array<std::string_view, 6> json_enum_names(CallSignalKind) {
  return {"offer", "answer", "ice_candidate", "reject", "hangup", "busy"};
}

enum class CallMediaKind { Audio, Video };
constexpr std::array<std::string_view, 2> json_enum_names(CallMediaKind) { return {"audio", "video"}; }

// The fields of each message kind. `json_name` is what the reader names in
// its "invalid type" and "invalid length" messages.
namespace message_kind {

struct Text {
  bool operator==(const Text&) const = default;
};

struct DeliveryReceipt {
  std::string ack_msg_id;
  // The message is here with all it carries: a file sent in chunks is
  // whole. Receipts of the previous release lack it (they answered a file's
  // announcement), and its readers skip it.
  bool whole = false;
  bool operator==(const DeliveryReceipt&) const = default;
  static constexpr std::string_view json_name = "variant MessageKind::DeliveryReceipt";
  static constexpr auto json_fields() {
    return std::tuple{json::field("ack_msg_id", &DeliveryReceipt::ack_msg_id),
                      json::field("whole", &DeliveryReceipt::whole, json::defaulted)};
  }
};

struct ReadReceipt {
  std::string ack_msg_id;
  bool operator==(const ReadReceipt&) const = default;
  static constexpr std::string_view json_name = "variant MessageKind::ReadReceipt";
  static constexpr auto json_fields() { return std::tuple{json::field("ack_msg_id", &ReadReceipt::ack_msg_id)}; }
};

struct Reaction {
  std::string target_msg_id;
  std::string emoji;
  bool active = false;
  bool operator==(const Reaction&) const = default;
  static constexpr std::string_view json_name = "variant MessageKind::Reaction";
  static constexpr auto json_fields() {
    return std::tuple{json::field("target_msg_id", &Reaction::target_msg_id), json::field("emoji", &Reaction::emoji),
                      json::field("active", &Reaction::active)};
  }
};

struct EditMessage {
  std::string target_msg_id;
  std::string new_text;
  bool operator==(const EditMessage&) const = default;
  static constexpr std::string_view json_name = "variant MessageKind::EditMessage";
  static constexpr auto json_fields() {
    return std::tuple{json::field("target_msg_id", &EditMessage::target_msg_id),
                      json::field("new_text", &EditMessage::new_text)};
  }
};

struct DeleteMessage {
  std::string target_msg_id;
  bool operator==(const DeleteMessage&) const = default;
  static constexpr std::string_view json_name = "variant MessageKind::DeleteMessage";
  static constexpr auto json_fields() {
    return std::tuple{json::field("target_msg_id", &DeleteMessage::target_msg_id)};
  }
};

struct SetDisappearingTimer {
  std::uint64_t ttl_secs = 0;
  bool operator==(const SetDisappearingTimer&) const = default;
  static constexpr std::string_view json_name = "variant MessageKind::SetDisappearingTimer";
  static constexpr auto json_fields() { return std::tuple{json::field("ttl_secs", &SetDisappearingTimer::ttl_secs)}; }
};

struct FileChunk {
  std::string attachment_id;
  std::uint16_t chunk_index = 0;
  std::uint16_t total_chunks = 0;
  std::string data_b64;  // the chunk's bytes in standard Base64
  bool operator==(const FileChunk&) const = default;
  static constexpr std::string_view json_name = "variant MessageKind::FileChunk";
  static constexpr auto json_fields() {
    return std::tuple{json::field("attachment_id", &FileChunk::attachment_id),
                      json::field("chunk_index", &FileChunk::chunk_index),
                      json::field("total_chunks", &FileChunk::total_chunks),
                      json::field("data_b64", &FileChunk::data_b64)};
  }
};

struct CallSignal {
  std::string call_id;
  CallSignalKind signal_kind = CallSignalKind::Offer;
  CallMediaKind media = CallMediaKind::Audio;
  std::optional<std::string> sdp;
  std::optional<std::string> candidate_json;
  bool operator==(const CallSignal&) const = default;
  static constexpr std::string_view json_name = "variant MessageKind::CallSignal";
  static constexpr auto json_fields() {
    return std::tuple{json::field("call_id", &CallSignal::call_id),
                      json::field("signal_kind", &CallSignal::signal_kind),
                      json::field("media", &CallSignal::media),
                      json::field("sdp", &CallSignal::sdp, json::defaulted),
                      json::field("candidate_json", &CallSignal::candidate_json, json::defaulted)};
  }
};

struct SpaceEvent {
  CarriedSpaceEvent event;
  bool operator==(const SpaceEvent&) const = default;
  static constexpr std::string_view json_name = "variant MessageKind::SpaceEvent";
  static constexpr auto json_fields() {
    return std::tuple{json::field("event", &SpaceEvent::event)};
  }
};

// Opens a fresh session and carries nothing else: the first envelope of a
// session started afresh (after a restore, or when the sender could not read
// what came), so the peer takes the new session and sends again what the
// sender never confirmed.
struct SessionRestart {
  bool operator==(const SessionRestart&) const = default;
  static constexpr std::string_view json_name = "variant MessageKind::SessionRestart";
  static constexpr auto json_fields() { return std::tuple{}; }
};

}  // namespace message_kind

// What a message is; the alternative's index is the kind's number.
using MessageKind =
    std::variant<message_kind::Text, message_kind::DeliveryReceipt, message_kind::ReadReceipt, message_kind::Reaction,
                 message_kind::EditMessage, message_kind::DeleteMessage, message_kind::SetDisappearingTimer,
                 message_kind::FileChunk, message_kind::CallSignal, message_kind::SpaceEvent,
                 message_kind::SessionRestart>;

// The kind's JSON name ("text", "delivery_receipt", ...).
std::string_view kind_name(const MessageKind& kind);

// `text` is the bare string "text"; every other kind an object with one
// member, the kind's name, holding the kind's fields.
struct MessageKindCodec {
  static constexpr std::array<std::string_view, 11> kNames = {
      "text",           "delivery_receipt",       "read_receipt", "reaction",    "edit_message",   "delete_message",
      "set_disappearing_timer", "file_chunk",     "call_signal",  "space_event", "session_restart"};
  static std::string expected() { return "enum MessageKind"; }
  static json::ReadResult<MessageKind> read(json::Source& src);
  static void write(json::Writer& out, const MessageKind& kind);
};

}  // namespace quorvane::crypto

template <>
struct quorvane::json::Codec<quorvane::crypto::MessageKind> : quorvane::crypto::MessageKindCodec {};

namespace quorvane::crypto {

struct DecryptedMessageBody {
  std::string client_msg_id;
  MessageKind kind;
  std::string text;  // empty for every kind but `text`
  std::int64_t sent_at_ms = 0;
  std::optional<std::string> reply_to_msg_id;
  std::optional<AttachmentPayload> attachment;
  std::optional<std::int64_t> expires_at_ms;

  bool operator==(const DecryptedMessageBody&) const = default;

  // Compact JSON with all seven members, absent values as null. Cannot fail.
  std::string to_json() const;
  // Exactly one body (white space may follow); the reader's error otherwise.
  static json::ReadResult<DecryptedMessageBody> from_json(std::string_view text);
  static json::ReadResult<DecryptedMessageBody> from_json(std::span<const std::uint8_t> bytes);

  static constexpr std::string_view json_name = "DecryptedMessageBody";
  static constexpr auto json_fields() {
    return std::tuple{json::field("client_msg_id", &DecryptedMessageBody::client_msg_id),
                      json::field("kind", &DecryptedMessageBody::kind),
                      json::field("text", &DecryptedMessageBody::text),
                      json::field("sent_at_ms", &DecryptedMessageBody::sent_at_ms),
                      json::field("reply_to_msg_id", &DecryptedMessageBody::reply_to_msg_id, json::defaulted),
                      json::field("attachment", &DecryptedMessageBody::attachment, json::defaulted),
                      json::field("expires_at_ms", &DecryptedMessageBody::expires_at_ms, json::defaulted)};
  }
};

}  // namespace quorvane::crypto
