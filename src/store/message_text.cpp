/*
 * Turns a raw message text into its lower-cased search form and its display form. The marker at
 * the start of the text picks the path: call-log records give nothing, polls go through the JSON
 * reader, and other text passes through whole.
 */
#include "store/message_text.hpp"

#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace quorvane::store {
namespace {

constexpr std::string_view kPollDisplayPrefix = "\xF0\x9F\x93\x8A ";  // U+1F4CA and a blank

std::optional<SearchableDisplayText> poll_text(std::string_view poll_json) {
  // The poll is written by a peer's page: anything unreadable is simply not shown.
  const nlohmann::json poll = nlohmann::json::parse(poll_json, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, malformed JSON comes back as a discarded value, so it has to be tested
  // before any lookup.
  if (poll.is_discarded() || !poll.is_object()) {
    return std::nullopt;
  }
  const auto question = poll.find("q");
  if (question == poll.end() || !question->is_string()) {
    return std::nullopt;
  }
  const std::string trimmed = text::trim(question->get_ref<const std::string&>());
  if (trimmed.empty()) {
    return std::nullopt;
  }
  SearchableDisplayText result{text::to_lower(trimmed), std::string(kPollDisplayPrefix) + trimmed};
  if (const auto options = poll.find("o"); options != poll.end() && options->is_array()) {
    // Options that are not strings are skipped, and the rest are appended untrimmed, each after
    // one blank.
    for (const auto& option : *options) {
      if (option.is_string()) {
        result.searchable += ' ';
        result.searchable += text::to_lower(option.get_ref<const std::string&>());
      }
    }
  }
  return result;
}

}  // namespace

std::optional<SearchableDisplayText> searchable_display_text(std::string_view message_text) {
  if (message_text.starts_with(kCallLogMarker)) {
    return std::nullopt;
  }
  if (message_text.starts_with(kPollMarker)) {
    return poll_text(message_text.substr(kPollMarker.size()));
  }
  return SearchableDisplayText{text::to_lower(message_text), std::string(message_text)};
}

}  // namespace quorvane::store
