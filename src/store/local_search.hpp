#pragma once
// Local search. Message bodies are sealed, so the database cannot search
// them: the newest direct and workspace messages are opened in memory and
// matched against the query and the names of their conversations. Every
// search costs about the same, whatever it finds.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json/codec.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// Newest messages of each source (direct, workspace) that a search reads.
inline constexpr std::int64_t kSearchRowsPerSource = 600;
// Longest snippet of a hit, in Unicode scalar values.
inline constexpr std::size_t kSearchSnippetScalars = 120;

// One search result; written for the page, never read back.
struct VaultSearchHit {
  std::string kind;  // "dm_message" or "space_message"
  std::string msg_id;
  std::optional<std::string> peer_id;     // direct messages
  std::optional<std::string> space_id;    // workspace messages
  std::optional<std::string> channel_id;  // workspace messages
  std::string title;
  std::string subtitle;
  std::string snippet;
  std::int64_t sent_at_ms = 0;

  bool operator==(const VaultSearchHit&) const = default;

  static constexpr std::string_view json_name = "VaultSearchHit";
  static constexpr auto json_fields() {
    using H = VaultSearchHit;
    return std::tuple{json::field("kind", &H::kind),         json::field("msg_id", &H::msg_id),
                      json::field("peer_id", &H::peer_id),   json::field("space_id", &H::space_id),
                      json::field("channel_id", &H::channel_id), json::field("title", &H::title),
                      json::field("subtitle", &H::subtitle), json::field("snippet", &H::snippet),
                      json::field("sent_at_ms", &H::sent_at_ms)};
  }
};

// The hits for `query` (trimmed, matched case-insensitively as a plain
// substring) among the newest 600 direct and 600 workspace messages that are
// not deleted, newest first (direct before workspace at equal times), at
// most `limit`. Purges expired messages first. A blank query gives no hits
// without looking further; otherwise needs the unlocked vault. Bodies that
// do not open, call-log records and malformed polls are skipped; a
// statement or column that fails fails the whole search with `Sql`.
StoreResult<std::vector<VaultSearchHit>> search_local_vault(ChatVault& vault, std::string_view query,
                                                            std::size_t limit);

}  // namespace quorvane::store
