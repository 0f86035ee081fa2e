#include "store/contact_blocking.hpp"

#include "store/sql_steps.hpp"

namespace quorvane::store {

bool is_contact_blocked(ChatVault& vault, std::string_view peer_id) {
  return sql::int64_or_zero(vault.connection(), "SELECT is_blocked FROM contacts WHERE peer_id = ?1", peer_id) != 0;
}

}  // namespace quorvane::store
