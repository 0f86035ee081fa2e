/*
 * Looks up star rows in the vault by scope and message id, for one message or for a whole list.
 * Both queries read the starred_messages table and neither reports a database error to its caller.
 */
#include "store/message_stars.hpp"

#include <fmt/format.h>

#include "store/id_batches.hpp"
#include "store/page_parts.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {

bool is_message_starred(ChatVault& vault, std::string_view scope, std::string_view message_id) {
  return sql::int64_or_zero(vault.connection(), "SELECT 1 FROM starred_messages WHERE scope = ?1 AND message_id = ?2",
                            scope, message_id) == 1;
}

std::unordered_set<std::string> starred_among(ChatVault& vault, std::string_view scope,
                                              std::span<const std::string> message_ids) {
  // The scope is bound as ?1, so the id placeholders are numbered from 2.
  static const std::string query = fmt::format(
      "SELECT message_id FROM starred_messages WHERE scope = ?1 AND message_id IN ({})", sql::id_parameters(2));
  std::unordered_set<std::string> starred;
  auto listed = sql::for_each_row_among(
      vault.connection(), query, message_ids, [&](RowReader& columns) { starred.insert(columns.text(0)); }, scope);
  // A failure drops ids already collected, so callers never see a partial set.
  if (!listed) {
    return {};
  }
  return starred;
}

}  // namespace quorvane::store
