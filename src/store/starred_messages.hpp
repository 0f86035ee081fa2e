#pragma once
// The user's stars on direct and workspace messages: toggling one and the
// starred-messages list. A star names its message by scope and id only (see
// message_stars.hpp for the flag test), so a star may outlive its message;
// the list skips such stars and compaction removes them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json/codec.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// The sender shown for the user's own starred messages when no display name is set.
inline constexpr std::string_view kLocalSenderFallback = "Me";

// One entry of the starred-messages list.
struct StarredMessageItem {
  std::string scope;  // "dm" or "space"
  std::string msg_id;
  std::optional<std::string> peer_id;         // direct messages
  std::optional<std::string> space_id;        // workspace messages
  std::optional<std::string> channel_id;      // workspace messages
  std::optional<std::string> thread_root_id;  // workspace thread replies
  std::string title;
  std::string subtitle;
  std::string sender_name;
  std::string text;
  std::optional<std::string> attachment_filename;
  std::int64_t sent_at_ms = 0;
  std::int64_t starred_at_ms = 0;

  bool operator==(const StarredMessageItem&) const = default;

  static constexpr std::string_view json_name = "StarredMessageItem";
  static constexpr auto json_fields() {
    using S = StarredMessageItem;
    return std::tuple{json::field("scope", &S::scope),
                      json::field("msg_id", &S::msg_id),
                      json::field("peer_id", &S::peer_id),
                      json::field("space_id", &S::space_id),
                      json::field("channel_id", &S::channel_id),
                      json::field("thread_root_id", &S::thread_root_id),
                      json::field("title", &S::title),
                      json::field("subtitle", &S::subtitle),
                      json::field("sender_name", &S::sender_name),
                      json::field("text", &S::text),
                      json::field("attachment_filename", &S::attachment_filename),
                      json::field("sent_at_ms", &S::sent_at_ms),
                      json::field("starred_at_ms", &S::starred_at_ms)};
  }
};

// Stars the message, or unstars it when it is starred; returns whether it is
// starred afterwards. The scope must be exactly "dm" or "space" ("Star scope
// must be 'dm' or 'space'"); starring needs a message that exists and is not
// deleted ("Target message not found or deleted"), unstarring does not.
// Needs the unlocked vault.
StoreResult<bool> toggle_starred_message(ChatVault& vault, std::string_view scope, std::string_view message_id);

// The most recently starred `limit` stars with their messages opened, newest
// star first. Purges expired messages first; stars whose message is missing,
// deleted or does not open are skipped (their rows stay). Needs the unlocked vault.
StoreResult<std::vector<StarredMessageItem>> list_starred_messages(ChatVault& vault, std::uint32_t limit);

}  // namespace quorvane::store
