#pragma once
// What processing one incoming envelope achieved. The application makes
// exactly one page event of each outcome.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "common/json/codec.hpp"
#include "crypto/envelope.hpp"
#include "crypto/message_body.hpp"
#include "store/models.hpp"
#include "store/space/space_models.hpp"

namespace quorvane::store {

// A received call signal as the page gets it ("quorvane://call-signal").
struct CallSignalEvent {
  std::string peer_id;  // the envelope's sender
  std::string call_id;
  crypto::CallSignalKind signal_kind = crypto::CallSignalKind::Offer;
  crypto::CallMediaKind media = crypto::CallMediaKind::Audio;
  std::optional<std::string> sdp;
  std::optional<std::string> candidate_json;
  std::int64_t sent_at_ms = 0;  // the sender's clock

  bool operator==(const CallSignalEvent&) const = default;

  static constexpr std::string_view json_name = "CallSignalEvent";
  static constexpr auto json_fields() {
    using C = CallSignalEvent;
    return std::tuple{json::field("peer_id", &C::peer_id),         json::field("call_id", &C::call_id),
                      json::field("signal_kind", &C::signal_kind), json::field("media", &C::media),
                      json::field("sdp", &C::sdp),                 json::field("candidate_json", &C::candidate_json),
                      json::field("sent_at_ms", &C::sent_at_ms)};
  }
};

namespace incoming {

// A new direct message (kind `text`), as stored.
struct DirectMessageStored {
  StoredMessage message;
  bool operator==(const DirectMessageStored&) const = default;
};

struct DeliveryReceiptApplied {
  std::string peer_id;
  std::string ack_msg_id;
  // The receipt said the file arrived whole while chunks still waited to be confirmed.
  std::optional<UploadProgress> upload_whole = std::nullopt;
  bool operator==(const DeliveryReceiptApplied&) const = default;
};

struct ReadReceiptApplied {
  std::string peer_id;
  std::string ack_msg_id;
  bool operator==(const ReadReceiptApplied&) const = default;
};

// The change kind of a receipt held back for an own file still uploading.
inline constexpr std::string_view kReceiptHeld = "receipt_held";

// A reaction, edit, deletion, timer change or attachment chunk, or a receipt
// held back for an own file still uploading.
struct DirectMessageChanged {
  std::string peer_id;
  std::string message_id;  // the target; the envelope id for a timer; the attachment id for a chunk
  std::string kind;        // "reaction", "edit", "delete", "timer", "file_chunk" or "receipt_held"
  // A chunk that completed the file of the peer's message: that message,
  // whose delivery receipt is due now.
  std::optional<std::string> made_whole = std::nullopt;
  bool operator==(const DirectMessageChanged&) const = default;
};

// A timed message whose expiry had passed when it arrived: nothing of it is
// kept or shown, but the sender still gets its delivery receipt.
struct DirectMessageExpired {
  std::string peer_id;
  std::string message_id;
  bool operator==(const DirectMessageExpired&) const = default;
};

struct CallSignalReceived {
  CallSignalEvent event;
  bool operator==(const CallSignalReceived&) const = default;
};

// A workspace changed; `summary` is a short sentence for the page. When
// kept events are due now (a commit behind the change was applied), they
// are to be released a step at a time (see space_incoming_events.hpp).
struct SpaceChanged {
  std::string space_id;
  std::string summary;
  bool held_events_due = false;
  // Copies for the members were kept (a change made again, posts sealed
  // again): they go with the workspace's next resend.
  bool copies_kept = false;
  bool operator==(const SpaceChanged&) const = default;
};

// A channel message arrived and was stored.
struct SpaceMessageStored {
  space::StoredSpaceMessage message;
  bool operator==(const SpaceMessageStored&) const = default;
};

struct HuddleSignalReceived {
  space::SpaceHuddleEvent event;
  bool operator==(const HuddleSignalReceived&) const = default;
};

// The peer started the session afresh (see session_restart.hpp); what it
// never confirmed is queued again.
struct SessionRestarted {
  std::string peer_id;
  bool operator==(const SessionRestarted&) const = default;
};

// A contact's envelope that could not be read: the notice now in the
// conversation and the first envelope of the session started afresh (kept
// until a road confirms it); none when no bundle of the contact is stored
// to start from.
struct UnreadableEnvelope {
  StoredMessage notice;
  std::optional<crypto::WireEnvelope> restart;
  bool operator==(const UnreadableEnvelope&) const = default;
};

// Someone who is no contact sent an envelope that could not be read (a
// contact who first wrote after the backup a restored vault comes from):
// their bundle is to be fetched, after which they become a contact and the
// session starts afresh (unreadable_envelopes.hpp). Nothing to show yet.
struct UnknownSender {
  std::string peer_id;
  bool operator==(const UnknownSender&) const = default;
};

}  // namespace incoming

using IncomingEnvelopeOutcome =
    std::variant<incoming::DirectMessageStored, incoming::DeliveryReceiptApplied, incoming::ReadReceiptApplied,
                 incoming::DirectMessageChanged, incoming::CallSignalReceived, incoming::SpaceChanged,
                 incoming::SpaceMessageStored, incoming::HuddleSignalReceived, incoming::DirectMessageExpired,
                 incoming::SessionRestarted, incoming::UnreadableEnvelope, incoming::UnknownSender>;

}  // namespace quorvane::store
