#pragma once
// The events the native side pushes to the page, one emitter per payload
// record. Emitting never fails its caller and takes no lock of AppState.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "app/page_link.hpp"
#include "common/json/codec.hpp"
#include "store/incoming_outcome.hpp"
#include "store/models.hpp"

namespace quorvane::app {

namespace event {
inline constexpr std::string_view kMessage = "quorvane://message";
inline constexpr std::string_view kReceipt = "quorvane://receipt";
inline constexpr std::string_view kTyping = "quorvane://typing";
inline constexpr std::string_view kNetworkChanged = "quorvane://network-changed";
inline constexpr std::string_view kDmMutated = "quorvane://dm-mutated";
inline constexpr std::string_view kUploadProgress = "quorvane://upload-progress";
inline constexpr std::string_view kCallSignal = "quorvane://call-signal";
inline constexpr std::string_view kSpaceUpdated = "quorvane://space-updated";
inline constexpr std::string_view kSpaceMessage = "quorvane://space-message";
inline constexpr std::string_view kSpaceHuddle = "quorvane://space-huddle";
inline constexpr std::string_view kTransferEnded = "quorvane://transfer-ended";
}  // namespace event

struct ReceiptEventDto {
  std::string peer_id;
  std::string message_id;
  std::string status;  // "delivered" or "read"

  static constexpr std::string_view json_name = "ReceiptEventDto";
  static constexpr auto json_fields() {
    return std::tuple{json::field("peer_id", &ReceiptEventDto::peer_id),
                      json::field("message_id", &ReceiptEventDto::message_id),
                      json::field("status", &ReceiptEventDto::status)};
  }
};

struct TypingEventDto {
  std::string peer_id;
  bool is_typing = false;

  static constexpr std::string_view json_name = "TypingEventDto";
  static constexpr auto json_fields() {
    return std::tuple{json::field("peer_id", &TypingEventDto::peer_id),
                      json::field("is_typing", &TypingEventDto::is_typing)};
  }
};

struct DmMutatedEventDto {
  std::string peer_id;
  std::string msg_id;
  std::string kind;  // "edit", "delete", "reaction", "timer", "forward", "auto_flush", "file_chunk"

  static constexpr std::string_view json_name = "DmMutatedEventDto";
  static constexpr auto json_fields() {
    return std::tuple{json::field("peer_id", &DmMutatedEventDto::peer_id),
                      json::field("msg_id", &DmMutatedEventDto::msg_id),
                      json::field("kind", &DmMutatedEventDto::kind)};
  }
};

// How many chunks of an own file a road confirmed, of how many.
struct UploadProgressEventDto {
  std::string peer_id;
  std::string message_id;
  std::uint32_t confirmed = 0;
  std::uint32_t total = 0;

  static constexpr std::string_view json_name = "UploadProgressEventDto";
  static constexpr auto json_fields() {
    return std::tuple{json::field("peer_id", &UploadProgressEventDto::peer_id),
                      json::field("message_id", &UploadProgressEventDto::message_id),
                      json::field("confirmed", &UploadProgressEventDto::confirmed),
                      json::field("total", &UploadProgressEventDto::total)};
  }
};

struct SpaceUpdatedEventDto {
  std::string space_id;
  std::string summary;  // a short notice for the user

  static constexpr std::string_view json_name = "SpaceUpdatedEventDto";
  static constexpr auto json_fields() {
    return std::tuple{json::field("space_id", &SpaceUpdatedEventDto::space_id),
                      json::field("summary", &SpaceUpdatedEventDto::summary)};
  }
};

// A device-transfer offer whose server stopped: which offer (its download
// URL) and why ("completed", "expired", "stopped" or "wrong_codes").
struct TransferEndedEventDto {
  std::string lan_url;
  std::string reason;

  static constexpr std::string_view json_name = "TransferEndedEventDto";
  static constexpr auto json_fields() {
    return std::tuple{json::field("lan_url", &TransferEndedEventDto::lan_url),
                      json::field("reason", &TransferEndedEventDto::reason)};
  }
};

// The application handle as commands and loops use it: pushes events to the page.
class PageEvents {
 public:
  explicit PageEvents(std::shared_ptr<EventEmitter> emitter) : emitter_(std::move(emitter)) {}

  void incoming_message(const store::StoredMessage& message) const noexcept { emit(event::kMessage, message); }
  void receipt(const ReceiptEventDto& dto) const noexcept { emit(event::kReceipt, dto); }
  void typing(const TypingEventDto& dto) const noexcept { emit(event::kTyping, dto); }
  void network_changed() const noexcept { emit_text(event::kNetworkChanged, "null"); }
  void dm_mutated(const DmMutatedEventDto& dto) const noexcept { emit(event::kDmMutated, dto); }
  void upload_progress(const UploadProgressEventDto& dto) const noexcept { emit(event::kUploadProgress, dto); }
  void call_signal(const store::CallSignalEvent& signal) const noexcept { emit(event::kCallSignal, signal); }
  void space_updated(const SpaceUpdatedEventDto& dto) const noexcept { emit(event::kSpaceUpdated, dto); }
  void transfer_ended(const TransferEndedEventDto& dto) const noexcept { emit(event::kTransferEnded, dto); }

  // Any record with a JSON writer under any event name (the workspace
  // records, whose types live with the workspace store).
  template <class T>
  void emit(std::string_view name, const T& payload) const noexcept {
    try {
      emit_text(name, json::to_compact(payload));
    } catch (...) {
    }
  }

 private:
  void emit_text(std::string_view name, std::string payload) const noexcept {
    if (emitter_) {
      emitter_->emit(name, std::move(payload));
    }
  }

  std::shared_ptr<EventEmitter> emitter_;
};

}  // namespace quorvane::app
