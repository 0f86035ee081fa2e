#pragma once
// Small steps shared by the vault's statements: prepare, bind and run with
// SQLite failures already turned into `StoreError::Sql`.

#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/sqlite.hpp"
#include "store/row_reader.hpp"
#include "store/store_error.hpp"

namespace quorvane::store::sql {

template <class T>
StoreResult<T> lift(sqlite::Result<T> result) {
  if (!result) {
    return std::unexpected(StoreError(std::move(result.error())));
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Prepares `text` and binds the arguments to ?1, ?2, ... in order.
template <class... Args>
StoreResult<sqlite::Statement> prepare(sqlite::Database& db, std::string_view text, const Args&... args) {
  auto statement = db.prepare(text);
  if (!statement) {
    return std::unexpected(StoreError(std::move(statement.error())));
  }
  if constexpr (sizeof...(Args) > 0) {
    int index = 0;
    sqlite::Result<void> bound;
    const auto bind_next = [&](const auto& arg) {
      bound = statement->bind(++index, arg);
      return bound.has_value();
    };
    static_cast<void>((bind_next(args) && ...));
    if (!bound) {
      return std::unexpected(StoreError(std::move(bound.error())));
    }
  }
  return std::move(*statement);
}

// Runs a statement that returns no rows (INSERT, UPDATE, DELETE).
template <class... Args>
StoreResult<void> execute(sqlite::Database& db, std::string_view text, const Args&... args) {
  auto statement = prepare(db, text, args...);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  if (auto step = statement->step(); !step) {
    return std::unexpected(StoreError(std::move(step.error())));
  }
  return {};
}

// Steps to the next row: true for a row, false at the end.
inline StoreResult<bool> next_row(sqlite::Statement& statement) {
  auto step = statement.step();
  if (!step) {
    return std::unexpected(StoreError(std::move(step.error())));
  }
  return *step == sqlite::StepResult::Row;
}

// Runs a query that gives at most one row: none without a row, otherwise
// what `read` makes of the row's columns; a failed column read is `Sql`.
template <class Read, class... Args>
auto query_optional(sqlite::Database& db, std::string_view text, Read read, const Args&... args)
    -> StoreResult<std::optional<std::invoke_result_t<Read&, RowReader&>>> {
  using Row = std::invoke_result_t<Read&, RowReader&>;
  auto statement = prepare(db, text, args...);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  auto row = next_row(*statement);
  if (!row) {
    return std::unexpected(std::move(row.error()));
  }
  if (!*row) {
    return std::optional<Row>{};
  }
  RowReader columns(*statement);
  Row value = read(columns);
  if (auto failed = columns.failure()) {
    return std::unexpected(std::move(*failed));
  }
  return std::optional<Row>(std::move(value));
}

}  // namespace quorvane::store::sql
