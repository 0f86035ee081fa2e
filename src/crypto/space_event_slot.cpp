/*
 * Reads an event object into its type name plus a generic JSON copy of its members, and writes it
 * back out. On reading, the tag is matched against a table of event types, then the remaining
 * content is buffered, checked to be an object and converted recursively. Member values are not
 * interpreted here.
 */
#include "crypto/space_event_slot.hpp"

#include <variant>

namespace quorvane::crypto {
namespace {

json::Json to_json_value(const json::Content& content) {
  return std::visit(
      [](const auto& value) -> json::Json {
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<V, json::ContentArray>) {
          // Starting from an explicit array keeps an empty input as [] rather than null.
          json::Json out = json::Json::array();
          for (const auto& item : value) {
            out.push_back(to_json_value(item));
          }
          return out;
        } else if constexpr (std::is_same_v<V, json::ContentObject>) {
          json::Json out = json::Json::object();
          for (const auto& [key, item] : value) {
            // Assignment is by key, so if a key occurred twice the later value would stand.
            out[key] = to_json_value(item);
          }
          return out;
        } else {
          return value;
        }
      },
      content.value);
}

}  // namespace

json::ReadResult<CarriedSpaceEvent> CarriedSpaceEventCodec::read(json::Source& src) {
  return json::read_tagged<CarriedSpaceEvent>(
      src, "event_type", expected(), SpaceEventObject::kEventTypes,
      [](std::size_t index, json::Source& rest) -> json::ReadResult<CarriedSpaceEvent> {
        auto members = rest.buffer();
        if (!members) {
          return std::unexpected(members.error());
        }
        // The positional form has no member names to keep.
        if (!std::holds_alternative<json::ContentObject>(members->value)) {
          return std::unexpected(json::invalid_type(json::unexpected::sequence(), expected()));
        }
        // The index is the tag's position in kEventTypes, so the stored name is the table's own
        // spelling.
        return CarriedSpaceEvent{std::string(SpaceEventObject::kEventTypes[index]), to_json_value(*members)};
      });
}

json::Json CarriedSpaceEventCodec::write(const CarriedSpaceEvent& event) {
  json::Json out = json::Json::object();
  out["event_type"] = event.event_type;
  for (const auto& [key, value] : event.members.items()) {
    out[key] = value;
  }
  return out;
}

}  // namespace quorvane::crypto
