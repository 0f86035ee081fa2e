#include "store/contact_blocking.hpp"

#include "store/sql_steps.hpp"

namespace quorvane::store {

bool is_contact_blocked(ChatVault& vault, std::string_view peer_id) {
  auto statement = sql::prepare(vault.connection(), "SELECT is_blocked FROM contacts WHERE peer_id = ?1", peer_id);
  if (!statement) {
    return false;
  }
  const auto row = sql::next_row(*statement);
  return row && *row && statement->column_int64(0).value_or(0) != 0;
}

}  // namespace quorvane::store
