#pragma once
// The text of a direct or workspace message as the local search and the
// reply previews see it: call-log records are hidden, in-band polls are
// reduced to their question and options.

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::store {

// Text that starts a local call-log record.
inline constexpr std::string_view kCallLogMarker = "::quorcall::";
// Text that starts an in-band poll written by the page.
inline constexpr std::string_view kPollMarker = "::quorpoll::";

struct SearchableDisplayText {
  std::string searchable;  // lower-cased, what a search query is matched against
  std::string display;     // what a result or a reply preview shows
};

// None for a call-log record and for a poll that has no readable, non-blank
// question; a poll gives its question (and lower-cased options) for search
// and "📊 " + the question for display; any other text gives itself
// lower-cased and unchanged. Never fails.
std::optional<SearchableDisplayText> searchable_display_text(std::string_view text);

}  // namespace quorvane::store
