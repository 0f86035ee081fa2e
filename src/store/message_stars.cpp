#include "store/message_stars.hpp"

#include "store/sql_steps.hpp"

namespace quorvane::store {

bool is_message_starred(ChatVault& vault, std::string_view scope, std::string_view message_id) {
  return sql::int64_or_zero(vault.connection(), "SELECT 1 FROM starred_messages WHERE scope = ?1 AND message_id = ?2",
                            scope, message_id) == 1;
}

}  // namespace quorvane::store
