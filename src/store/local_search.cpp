/*
 * Searches sealed message bodies by opening the newest rows of each source in memory. The query is
 * trimmed and lower-cased once, then handed to one collector for direct messages and one for space
 * messages, which append to the same list. Both rely on one matcher that opens a body, compares it
 * with the query and returns the text to show. The merged list is then sorted by time and cut to
 * the limit, so the order in which the collectors run decides ties.
 */
#include "store/local_search.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "store/message_expiry.hpp"
#include "store/message_rows.hpp"
#include "store/message_text.hpp"
#include "store/row_reader.hpp"
#include "store/sealed_text.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {
namespace {

// Finds an empty needle in everything, so the caller must turn blank queries away first.
bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The display text of a body when it matches: the searchable text first,
// then the conversation names in order. None when the body does not open,
// is not searchable, or matches nothing.
std::optional<std::string> matching_display_text(const crypto::VaultKey& key, std::string_view associated_data,
                                                 std::span<const std::uint8_t> sealed, std::string_view query,
                                                 std::initializer_list<std::string_view> names) {
  // A body that does not open counts as no match instead of an error, so one damaged row cannot
  // fail the whole search.
  auto text = open_sealed_text(key, associated_data, sealed);
  if (!text) {
    return std::nullopt;
  }
  auto shown = searchable_display_text(*text);
  if (!shown) {
    return std::nullopt;
  }
  // The query arrives in lower case. Names are lowered here because they come straight from the
  // database, while the searchable text is compared as it is.
  const bool hit = contains(shown->searchable, query) ||
                   std::ranges::any_of(names, [&](std::string_view name) {
                     return contains(text::to_lower(name), query);
                   });
  if (!hit) {
    return std::nullopt;
  }
  return std::move(shown->display);
}

std::string snippet_of(std::string_view display) { return text::truncate_scalars(display, kSearchSnippetScalars); }

// Appends matches among the newest direct messages. A peer without a contact still appears, with
// the peer id as its title, thanks to the LEFT JOIN and COALESCE.
StoreResult<void> collect_direct_hits(ChatVault& vault, const crypto::VaultKey& key, std::string_view query,
                                      std::vector<VaultSearchHit>& hits) {
  // The LIMIT counts rows before any body is opened, so unreadable or unmatched rows use up places
  // too. A match in row 601 is not found even when the 600 newer rows give no hits.
  return sql::for_each_row(
      vault.connection(),
      "SELECT m.id, m.peer_id, COALESCE(c.display_name, m.peer_id), m.body_ciphertext, "
      "m.sent_at_ms FROM messages m LEFT JOIN contacts c ON c.peer_id = m.peer_id "
      "WHERE m.is_deleted = 0 ORDER BY m.sent_at_ms DESC LIMIT ?1",
      [&](RowReader& columns) {
        std::string id = columns.text(0);
        std::string peer_id = columns.text(1);
        std::string title = columns.text(2);
        const std::vector<std::uint8_t> sealed = columns.blob(3);
        const std::int64_t sent_at_ms = columns.int64(4);
        // Stops before using values that may not have been read; the failed column then makes the
        // whole search fail.
        if (columns.failure()) {
          return;
        }
        // The associated data is built from this row's own ids, so it must be made before they are
        // moved into the hit below.
        auto display = matching_display_text(key, message_associated_data(id, peer_id), sealed, query, {title});
        if (!display) {
          return;
        }
        hits.push_back(VaultSearchHit{.kind = "dm_message",
                                      .msg_id = std::move(id),
                                      .peer_id = std::move(peer_id),
                                      .space_id = std::nullopt,
                                      .channel_id = std::nullopt,
                                      .title = std::move(title),
                                      .subtitle = "1-1 E2EE",
                                      .snippet = snippet_of(*display),
                                      .sent_at_ms = sent_at_ms});
      },
      kSearchRowsPerSource);
}

// The inner joins drop a message whose space or channel has no row. This happens before the LIMIT,
// so such messages take no place among the 600.
StoreResult<void> collect_space_hits(ChatVault& vault, const crypto::VaultKey& key, std::string_view query,
                                     std::vector<VaultSearchHit>& hits) {
  return sql::for_each_row(
      vault.connection(),
      "SELECT m.id, m.space_id, m.channel_id, s.name, ch.name, m.sender_name, "
      "m.body_ciphertext, m.sent_at_ms FROM space_messages m "
      "JOIN spaces s ON s.space_id = m.space_id "
      "JOIN space_channels ch ON ch.channel_id = m.channel_id "
      "WHERE m.is_deleted = 0 ORDER BY m.sent_at_ms DESC LIMIT ?1",
      [&](RowReader& columns) {
        std::string id = columns.text(0);
        std::string space_id = columns.text(1);
        std::string channel_id = columns.text(2);
        const std::string space_name = columns.text(3);
        const std::string channel_name = columns.text(4);
        std::string sender_name = columns.text(5);
        const std::vector<std::uint8_t> sealed = columns.blob(6);
        const std::int64_t sent_at_ms = columns.int64(7);
        if (columns.failure()) {
          return;
        }
        // The sender's name is shown but deliberately not matched.
        auto display = matching_display_text(key, space_message_associated_data(id, space_id, channel_id), sealed,
                                             query, {channel_name, space_name});
        if (!display) {
          return;
        }
        hits.push_back(VaultSearchHit{.kind = "space_message",
                                      .msg_id = std::move(id),
                                      .peer_id = std::nullopt,
                                      .space_id = std::move(space_id),
                                      .channel_id = std::move(channel_id),
                                      .title = fmt::format("{} \u00B7 #{}", space_name, channel_name),
                                      .subtitle = std::move(sender_name),
                                      .snippet = snippet_of(*display),
                                      .sent_at_ms = sent_at_ms});
      },
      kSearchRowsPerSource);
}

}  // namespace

StoreResult<std::vector<VaultSearchHit>> search_local_vault(ChatVault& vault, std::string_view query,
                                                            std::size_t limit) {
  // Runs ahead of the blank and lock checks, so even a blank query on a locked vault purges. The
  // result is dropped: a purge that fails does not stop the search.
  static_cast<void>(purge_expired_messages(vault));
  const std::string needle = text::to_lower(text::trim(query));
  if (needle.empty()) {
    return std::vector<VaultSearchHit>{};
  }
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  const crypto::VaultKey& key = (*material)->vault_key;
  std::vector<VaultSearchHit> hits;
  if (auto done = collect_direct_hits(vault, key, needle, hits); !done) {
    return std::unexpected(std::move(done.error()));
  }
  if (auto done = collect_space_hits(vault, key, needle, hits); !done) {
    return std::unexpected(std::move(done.error()));
  }
  // The sort must be stable: direct hits were collected first, so they stay ahead of space hits
  // sent at the same millisecond.
  std::ranges::stable_sort(hits, std::ranges::greater{}, &VaultSearchHit::sent_at_ms);
  // Cutting only after the merge keeps the newest hits of both sources together; a limit applied
  // to each collector could return up to twice as many.
  if (hits.size() > limit) {
    hits.resize(limit);
  }
  return hits;
}

}  // namespace quorvane::store
