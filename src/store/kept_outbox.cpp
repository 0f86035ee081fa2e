/*
 * Builds and runs the SQL for the tables whose rows wait until a send is confirmed. Table and
 * column names are pasted into the text, while values are bound as parameters. The revision links
 * the calls: keeping an item raises it, a listing reports it, and settling deletes only while it
 * still matches.
 */
#include "store/kept_outbox.hpp"

#include <algorithm>

namespace quorvane::store {

// Placeholders are numbered from the commas in the key columns: two columns have one comma and
// give "?1, ?2". A conflict updates the row in place, so an item kept again holds its rowid and
// its place in the listing.
std::string KeptOutbox::keep_statement() const {
  const auto key_size = std::ranges::count(key_columns, ',') + 1;
  std::string values;
  for (std::ptrdiff_t slot = 1; slot <= key_size; ++slot) {
    values += (slot == 1 ? "?" : ", ?") + std::to_string(slot);
  }
  const std::string key(key_columns);
  // What was sealed for the item before says how it stood then: it goes.
  return "INSERT INTO " + std::string(table) + " (" + key + ") VALUES (" + values + ") ON CONFLICT (" + key +
         ") DO UPDATE SET revision = revision + 1, kept_envelope_ciphertext = NULL RETURNING rowid, revision";
}

// A peer without a contacts row is left out just like a blocked one. An empty ?2 list excludes
// nobody.
std::string KeptOutbox::list_statement() const {
  return "SELECT rowid, revision, " + std::string(key_columns) + " FROM " + std::string(table) +
         " WHERE peer_id IN (SELECT peer_id FROM contacts WHERE is_blocked = 0) "
         "AND peer_id NOT IN (SELECT value FROM json_each(?2)) AND (?3 = 0 OR peer_id = ?4) "
         "ORDER BY rowid LIMIT ?1";
}

// A stale revision matches no row, which still counts as success; the item stays for the next
// listing.
StoreResult<void> settle_item(ChatVault& vault, const KeptOutbox& outbox, const KeptRevision& kept) {
  return sql::execute(vault.connection(),
                      "DELETE FROM " + std::string(outbox.table) + " WHERE rowid = ?1 AND revision = ?2", kept.row,
                      kept.revision);
}

StoreResult<void> drop_item(ChatVault& vault, const KeptOutbox& outbox, std::int64_t row) {
  return sql::execute(vault.connection(), "DELETE FROM " + std::string(outbox.table) + " WHERE rowid = ?1", row);
}

// Unlike keeping an item again, this leaves any sealed envelope in place.
StoreResult<void> outdate_listings_of(ChatVault& vault, const KeptOutbox& outbox, std::string_view peer_id) {
  return sql::execute(vault.connection(),
                      "UPDATE " + std::string(outbox.table) + " SET revision = revision + 1 WHERE peer_id = ?1",
                      peer_id);
}

StoreResult<void> drop_items_of(ChatVault& vault, const KeptOutbox& outbox, std::string_view peer_id) {
  return sql::execute(vault.connection(), "DELETE FROM " + std::string(outbox.table) + " WHERE peer_id = ?1",
                      peer_id);
}

}  // namespace quorvane::store
