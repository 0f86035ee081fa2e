/*
 * Parses a command's payload once into a content tree and looks up argument keys in it; a payload
 * of bytes is only flagged, so that the reader can answer with its own error.
 */
#include "app/commands/command_args.hpp"

#include "common/json/text_source.hpp"

namespace quorvane::app {

ArgumentPayload::ArgumentPayload(const CommandPayload& payload) {
  const auto* text = std::get_if<std::string>(&payload);
  if (text == nullptr) {
    bytes_ = true;
    return;
  }
  json::TextSource source(*text);
  auto content = source.buffer();
  // If either check fails root_ keeps its default, and each lookup then finds nothing.
  if (content && source.finish()) {
    root_ = std::move(*content);
  }
}

const json::Content* ArgumentPayload::find(std::string_view key) const {
  const auto* members = std::get_if<json::ContentObject>(&root_.value);
  if (members == nullptr) {
    return nullptr;
  }
  // For {"a":1,"a":2} the search from the back meets 2 first.
  for (auto it = members->rbegin(); it != members->rend(); ++it) {
    if (it->first == key) {
      return &it->second;
    }
  }
  return nullptr;
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

}  // namespace quorvane::app
