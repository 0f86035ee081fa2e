#pragma once
// Small pieces every workspace operation shares: its refusals, the local
// identity, integer binding, row loops and the savepoint that makes one
// operation's writes land together or not at all.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/sqlite.hpp"
#include "store/row_reader.hpp"
#include "store/sql_steps.hpp"
#include "store/sqlite_store.hpp"
#include "store/store_error.hpp"

namespace quorvane::store::space {

inline StoreError permission_denied(std::string message) {
  return StoreError(StoreError::PermissionDenied{std::move(message)});
}
inline StoreError invalid_operation(std::string message) {
  return StoreError(StoreError::InvalidSpaceOperation{std::move(message)});
}
inline StoreError space_not_found(std::string_view space_id) {
  return StoreError(StoreError::SpaceNotFound{std::string(space_id)});
}
inline StoreError channel_not_found(std::string_view channel_id) {
  return StoreError(StoreError::ChannelNotFound{std::string(channel_id)});
}

// Unsigned counters (epochs, timers) as SQLite integers, held at the
// largest signed value instead of wrapping.
inline std::int64_t as_db_int(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}
// A stored integer read back as unsigned; negative values read as 0.
inline std::uint64_t as_unsigned(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }
inline std::uint32_t as_u32(std::int64_t value) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::uint32_t>::max()));
}

// The unlocked material, or `VaultLocked`.
inline StoreResult<const UnlockedMaterial*> unlocked(ChatVault& vault) { return vault.require_unlocked(); }

// Runs `query` with `args` and calls `on_row(RowReader&)` for each row;
// `on_row` returns StoreResult<void>, and its first error (or a failed
// column read) ends the loop.
template <class OnRow, class... Args>
StoreResult<void> for_each_row(ChatVault& vault, std::string_view query, OnRow on_row, const Args&... args) {
  auto statement = sql::prepare(vault.connection(), query, args...);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  while (true) {
    auto row = sql::next_row(*statement);
    if (!row) {
      return std::unexpected(std::move(row.error()));
    }
    if (!*row) {
      return {};
    }
    RowReader columns(*statement);
    auto handled = on_row(columns);
    if (auto failed = columns.failure()) {
      return std::unexpected(std::move(*failed));
    }
    if (!handled) {
      return std::unexpected(std::move(handled.error()));
    }
  }
}

// Runs `operation` (returning StoreResult<T>) inside a savepoint: its writes
// are kept only when it succeeds. Nests inside an enclosing transaction.
template <class Operation>
auto atomically(ChatVault& vault, std::string_view name, Operation operation) -> decltype(operation()) {
  auto savepoint = sql::lift(sqlite::Savepoint::begin(vault.connection(), name));
  if (!savepoint) {
    return std::unexpected(std::move(savepoint.error()));
  }
  auto result = operation();
  if (!result) {
    return result;  // the savepoint rolls back on destruction
  }
  if (auto released = sql::lift(savepoint->release()); !released) {
    return std::unexpected(std::move(released.error()));
  }
  return result;
}

}  // namespace quorvane::store::space
