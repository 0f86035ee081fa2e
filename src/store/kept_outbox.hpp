#pragma once
// The bookkeeping shared by the vault's tables of items kept for a contact
// until a road confirms them (receipts, the user's own changes). A row is
// one item, named by the table's key columns with the contact first;
// keeping the same item again bumps the row's revision, so that settling
// an older listing never drops what was kept since, and forgets the
// envelope sealed for the older state.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/id_batches.hpp"
#include "store/sql_steps.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// One table of kept items. Both names are the code's own, never outside
// input: they go into the statements as written.
struct KeptOutbox {
  std::string_view table;
  // The table's primary key, "peer_id, ..." in its declared order.
  std::string_view key_columns;

  // Keeps an item, given its key as ?1, ?2, ...; gives its row and revision.
  std::string keep_statement() const;
  // Lists items: ?1 the limit, ?2 the contacts left out (a JSON list), ?3
  // whether only ?4's are listed.
  std::string list_statement() const;
};

// The row an item is kept in and the revision it had when it was read.
struct KeptRevision {
  std::int64_t row = 0;
  std::int64_t revision = 0;
};

// Which kept items a listing takes: up to `limit`, oldest first, to
// contacts that are not blocked and not among `left_out`; only those to
// `peer_id` when it is given.
struct KeptListing {
  std::uint32_t limit = 0;
  std::span<const std::string> left_out = {};
  std::optional<std::string_view> peer_id = std::nullopt;
};

// Keeps the item `key` names (bound in the order of the key columns), or
// bumps its revision when it is kept already. Needs no key material.
template <class... Key>
StoreResult<KeptRevision> keep_item(ChatVault& vault, const KeptOutbox& outbox, const Key&... key) {
  auto kept = sql::query_optional(
      vault.connection(), outbox.keep_statement(),
      [](RowReader& columns) { return KeptRevision{.row = columns.int64(0), .revision = columns.int64(1)}; },
      key...);
  if (!kept) {
    return std::unexpected(std::move(kept.error()));
  }
  if (!*kept) {
    return std::unexpected(StoreError(StoreError::NotInitialized{}));
  }
  return **kept;
}

// The items `listing` takes, as `read` makes them of columns 0 (the row),
// 1 (its revision) and then the key columns in order. Needs the unlocked
// vault.
template <class Read>
auto list_items(ChatVault& vault, const KeptOutbox& outbox, const KeptListing& listing, Read read)
    -> StoreResult<std::vector<std::invoke_result_t<Read&, RowReader&>>> {
  if (auto material = vault.require_unlocked(); !material) {
    return std::unexpected(std::move(material.error()));
  }
  return sql::query_rows(vault.connection(), outbox.list_statement(), std::move(read),
                         listing.limit, sql::id_list(listing.left_out), std::int64_t{listing.peer_id ? 1 : 0},
                         listing.peer_id.value_or(std::string_view()));
}

// Drops the item once a road confirmed it, unless it was kept again since
// `kept` was read.
StoreResult<void> settle_item(ChatVault& vault, const KeptOutbox& outbox, const KeptRevision& kept);

// Drops the item whatever its revision: there is nothing left to send.
StoreResult<void> drop_item(ChatVault& vault, const KeptOutbox& outbox, std::int64_t row);

// Marks every item kept for the contact kept again: listings made so far
// settle none of them.
StoreResult<void> outdate_listings_of(ChatVault& vault, const KeptOutbox& outbox, std::string_view peer_id);

// Drops every item kept for the contact.
StoreResult<void> drop_items_of(ChatVault& vault, const KeptOutbox& outbox, std::string_view peer_id);

}  // namespace quorvane::store
