#pragma once
// The workspace event a `space_event` message carries. Until the workspace
// protocol's own event type is wired in here, the event travels as a checked
// JSON object: an object whose string member "event_type" names one of the
// eight workspace event kinds, its other members kept as they came.

#include <array>
#include <string>
#include <string_view>

#include "common/json/codec.hpp"

namespace quorvane::crypto {

struct SpaceEventObject {
  static constexpr std::array<std::string_view, 8> kEventTypes = {
      "welcome", "commit", "message", "reaction", "edit_message", "delete_message", "file_chunk", "huddle_signal"};

  std::string event_type;  // one of kEventTypes
  json::Json members = json::Json::object();  // the event's own members, in the order met

  bool operator==(const SpaceEventObject&) const = default;
};

using CarriedSpaceEvent = SpaceEventObject;

// Written as one object with "event_type" first; read from an object with
// "event_type" anywhere (missing, repeated or unknown fails the read).
struct CarriedSpaceEventCodec {
  static std::string expected() { return "internally tagged enum SpaceWireEvent"; }
  static json::ReadResult<CarriedSpaceEvent> read(json::Source& src);
  static json::Json write(const CarriedSpaceEvent& event);
};

}  // namespace quorvane::crypto

// Records holding the event read and write it with the codec above.
template <>
struct quorvane::json::Codec<quorvane::crypto::CarriedSpaceEvent> : quorvane::crypto::CarriedSpaceEventCodec {};
